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

// A plain static link starts through the start file that registers the
// executable's unwind table with the unwinder's object registry. The first
// exception of a start would then make the unwinder sort every entry of that
// table (tens of millions of instructions, on every bad input or help text).
// With the registration dropped, the unwinder finds the table through the
// program's header and its binary-search index (--eh-frame-hdr), as it does
// for a dynamically linked program.
extern "C" {

void __wrap___register_frame_info(const void*, void*);
void* __wrap___deregister_frame_info(const void*);

void __wrap___register_frame_info(const void*, void*) {}
void* __wrap___deregister_frame_info(const void*) { return nullptr; }

}  // extern "C"
