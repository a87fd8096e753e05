// Linked into the static executable only, whose link sends SQLite's calls of
// the C library's dynamic loader here (--wrap). A statically linked program
// cannot load shared objects safely (they would need the shared libraries of
// the very C library version it was built with), and kez never loads SQLite
// extensions, so these always fail.

extern "C" {

void* __wrap_dlopen(const char*, int);
void* __wrap_dlsym(void*, const char*);
int __wrap_dlclose(void*);
char* __wrap_dlerror();

void* __wrap_dlopen(const char*, int) { return nullptr; }
void* __wrap_dlsym(void*, const char*) { return nullptr; }
int __wrap_dlclose(void*) { return 0; }
char* __wrap_dlerror() {
  static char message[] = "dynamic loading is not available in this build";
  return message;
}

}  // extern "C"
