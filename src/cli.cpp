#include "cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <set>
#include <sstream>
#include <type_traits>
#include <utility>

#include "common/base/output.hpp"
#include "platform/path_text.hpp"

namespace cli {

namespace {

// ---------------------------------------------------------------------------
// The descriptions of the records, as the parser takes them.

// One command: what its record's description says, its arguments without the
// record's types, and the level below it, if it has one.
struct CommandSpec : CommandInfo {
  std::vector<ArgSpec> args;  // never one of kind Subcommands: that is `below`
  const std::vector<CommandSpec>* below = nullptr;
};

template <class F, class... Records>
void each_record(const std::variant<Records...>*, F&& f) {
  (f(std::type_identity<Records>{}), ...);
}

// Calls `f` with a std::type_identity of each alternative of the variant V, in order.
template <class V, class F>
void each_alternative(F&& f) {
  each_record(static_cast<const V*>(nullptr), f);
}

// Calls `f(arg)` for each argument of the record's description, in order.
template <class Record, class F>
void each_arg(F&& f) {
  std::apply([&](const auto&... arg) { (f(arg), ...); }, Record::description.args);
}

// Calls `f(id, field)` for each field of `record` that an argument fills, in
// the order of the arguments.
template <class Record, class F>
void each_field(Record& record, F&& f) {
  each_arg<std::remove_const_t<Record>>(
      [&](const auto& arg) { f(arg.spec.id, record.*(arg.field)); });
}

// The id of the argument that fills the field `member`; empty when none does.
template <class Record, class Member>
std::string_view id_of(Member member) {
  std::string_view id;
  each_arg<Record>([&](const auto& arg) {
    if constexpr (std::is_same_v<decltype(arg.field), Member>) {
      if (arg.field == member) id = arg.spec.id;
    }
  });
  return id;
}

template <class V>
const std::vector<CommandSpec>& level_specs();

template <class Record>
CommandSpec spec_of() {
  CommandSpec spec{Record::description, {}, nullptr};
  each_arg<Record>([&](const auto& arg) {
    using Field = typename std::remove_cvref_t<decltype(arg)>::Field;
    if constexpr (detail::is_variant<Field>::value) {
      spec.below = &level_specs<Field>();
    } else {
      ArgSpec bound = arg.spec;
      if (arg.excluded != nullptr) bound.excludes = id_of<Record>(arg.excluded);
      spec.args.push_back(bound);
    }
  });
  return spec;
}

// The commands of one level, in the order of the variant V's alternatives,
// which is the order the help lists them in.
template <class V>
const std::vector<CommandSpec>& level_specs() {
  static const std::vector<CommandSpec> specs = [] {
    std::vector<CommandSpec> level;
    each_alternative<V>(
        [&](auto tag) { level.push_back(spec_of<typename decltype(tag)::type>()); });
    return level;
  }();
  return specs;
}

template <class V>
const std::vector<std::string_view>& level_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> level;
    each_alternative<V>([&](auto tag) { level.push_back(decltype(tag)::type::description.word); });
    return level;
  }();
  return names;
}

std::string upper(std::string_view id) {
  std::string s(id);
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string long_name(std::string_view id) {
  std::string s = "--";
  for (char c : id) s += c == '_' ? '-' : c;
  return s;
}

// ---------------------------------------------------------------------------
// Whole numbers: decimal digits with an optional leading "+", nothing else.

template <class T>
std::optional<T> parse_whole(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

CLI::Validator whole_number_validator(ValueType type) {
  const bool u32 = type == ValueType::U32;
  return CLI::Validator(
      [u32](std::string& text) -> std::string {
        bool ok = u32 ? parse_whole<std::uint32_t>(text).has_value()
                      : parse_whole<std::uint64_t>(text).has_value();
        if (ok) return {};
        return "invalid value '" + text + "': expected a whole number from 0 to " +
               (u32 ? std::to_string(std::numeric_limits<std::uint32_t>::max())
                    : std::to_string(std::numeric_limits<std::uint64_t>::max()));
      },
      "");
}

// ---------------------------------------------------------------------------
// Help layout: subcommands are listed by their own name only, never with
// their hidden aliases.

class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_subcommand(const CLI::App* sub) const override {
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_name(), sub->get_description(), get_column_width());
    return out.str();
  }
};

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

}  // namespace

// ---------------------------------------------------------------------------
// The command tree: the parser's definition plus, for each command level, the
// options that carry each argument id.

class CommandTree {
 public:
  struct BoundArg {
    const ArgSpec* spec;
    CLI::Option* option;
  };
  struct Level {
    const CommandSpec* spec = nullptr;  // null for the root
    std::vector<BoundArg> args;
  };

  // The whole tree; with `focus` (a top-level name or alias, and for a
  // command with a level below, such as `live`, one of its subcommands in
  // `below_focus`) only that command gets its arguments and subcommands: a
  // start of the tool parses one command, and building the rest of the tree
  // would be most of its work.
  explicit CommandTree(std::string_view focus = {}, std::string_view below_focus = {})
      : root_(std::make_unique<CLI::App>(std::string(kAbout), std::string(kToolName))) {
    auto formatter = std::make_shared<HelpFormatter>();
    root_->formatter(formatter);
    root_->set_version_flag("-V,--version", std::string(kToolName) + " " + std::string(kVersion),
                            "Print version");
    root_->set_help_flag("-h,--help", "Print help");
    // Options are long only, on every system: a word such as "/tmp/x" is a
    // value, not the parser's Windows form of an option. Set before the
    // subcommands are added, which take it from here.
    root_->allow_windows_style_options(false);
    // At most one subcommand, so that the words after `help` or after a
    // subcommand's own arguments are never taken for a sibling subcommand.
    root_->require_subcommand(0, 1);
    levels_[root_.get()] = Level{};
    const auto& commands = level_specs<Commands>();
    const CommandSpec* only = focus.empty() ? nullptr : find(commands, focus);
    for (const auto& spec : commands) {
      if (only != nullptr && &spec != only) continue;
      CLI::App* app = add_command(*root_, spec);
      if (spec.below != nullptr) {
        app->require_subcommand(0, 1);
        const CommandSpec* below_only =
            below_focus.empty() ? nullptr : find(*spec.below, below_focus);
        for (const auto& below : *spec.below) {
          if (below_only == nullptr || &below == below_only) add_command(*app, below);
        }
        if (below_only == nullptr) add_help_command(*app);
      }
    }
    if (only == nullptr) add_help_command(*root_);
  }

  static const CommandSpec* find(const std::vector<CommandSpec>& specs, std::string_view word) {
    for (const auto& spec : specs) {
      if (spec.word == word || (!spec.alias.empty() && spec.alias == word)) return &spec;
    }
    return nullptr;
  }

  CLI::App& root() { return *root_; }
  const Level* level(const CLI::App* app) const {
    auto it = levels_.find(app);
    return it == levels_.end() ? nullptr : &it->second;
  }
  bool is_help_command(const CLI::App* app) const { return help_commands_.count(app) > 0; }
  // Whether `app` is a command with subcommands of its own.
  bool has_level_below(const CLI::App* app) const {
    const Level* found = level(app);
    return found != nullptr && found->spec != nullptr && found->spec->below != nullptr;
  }

 private:
  CLI::App* add_command(CLI::App& parent, const CommandSpec& spec) {
    CLI::App* app = parent.add_subcommand(std::string(spec.word), std::string(spec.about));
    if (spec.hidden) app->group("");
    if (!spec.alias.empty()) app->alias(std::string(spec.alias));
    Level level{&spec, {}};
    std::map<std::string_view, CLI::Option*> by_id;
    for (const auto& arg : spec.args) {
      CLI::Option* option = nullptr;
      switch (arg.kind) {
        case ArgKind::Positional:
          option = app->add_option(upper(arg.id))->description(std::string(arg.help));
          option->type_name("");
          if (arg.required) option->required();
          break;
        case ArgKind::TrailingWords:
          option = app->add_option(upper(arg.id))->description(std::string(arg.help));
          // One or more words; leaving the message out is fine too.
          option->type_name("")->expected(CLI::detail::expected_max_vector_size);
          break;
        case ArgKind::Option: {
          std::string names = long_name(arg.id);
          if (arg.short_name) names = std::string("-") + arg.short_name + "," + names;
          option = app->add_option(names)->description(std::string(arg.help));
          option->type_name("<" + upper(arg.id) + ">");
          break;
        }
        case ArgKind::Flag:
          option = app->add_flag(long_name(arg.id))->description(std::string(arg.help));
          option->disable_flag_override();
          break;
        case ArgKind::Subcommands: continue;  // the level below, never among `args`
      }
      if (arg.type == ValueType::U64 || arg.type == ValueType::U32) {
        option->check(whole_number_validator(arg.type));
      }
      if (!arg.default_value.empty()) option->default_str(std::string(arg.default_value));
      if (!arg.excludes.empty()) {
        if (auto it = by_id.find(arg.excludes); it != by_id.end()) option->excludes(it->second);
      }
      by_id[arg.id] = option;
      level.args.push_back({&arg, option});
    }
    levels_[app] = std::move(level);
    return app;
  }

  void add_help_command(CLI::App& parent) {
    CLI::App* help = parent.add_subcommand("help", std::string(kHelpAbout));
    help->add_option("COMMAND")
        ->description("The subcommand whose help to print")
        ->type_name("")
        ->expected(CLI::detail::expected_max_vector_size);
    help_commands_.insert(help);
  }

  std::unique_ptr<CLI::App> root_;
  std::map<const CLI::App*, Level> levels_;
  std::set<const CLI::App*> help_commands_;
};

std::unique_ptr<CommandTree> build_cli() { return std::make_unique<CommandTree>(); }

const std::vector<std::string_view>& top_level_names() { return level_names<Commands>(); }
const std::vector<std::string_view>& live_names() { return level_names<LiveCommands>(); }

namespace {

// ---------------------------------------------------------------------------
// Parsing.

// Words after the first word of a trailing message all belong to the message,
// also ones that look like options. The parser has no such rule for a
// trailing positional that follows options, so a "--" goes in front of the
// message's first word. `skip` is the number of command words, `command` the
// command they name: the positionals before its trailing words come first,
// and its options take the following word as their value.
void mark_trailing_message(std::vector<std::string>& words, std::size_t skip,
                           const CommandSpec& command) {
  const auto& args = command.args;
  auto message = std::find_if(args.begin(), args.end(), [](const ArgSpec& arg) {
    return arg.kind == ArgKind::TrailingWords;
  });
  if (message == args.end()) return;
  const auto before = std::count_if(
      args.begin(), message, [](const ArgSpec& arg) { return arg.kind == ArgKind::Positional; });
  std::vector<std::string> value_options;
  for (const auto& arg : args) {
    if (arg.kind != ArgKind::Option) continue;
    value_options.push_back(long_name(arg.id));
    if (arg.short_name) value_options.push_back(std::string("-") + arg.short_name);
  }
  std::ptrdiff_t positionals = 0;
  for (std::size_t i = skip; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") return;
    if (w.size() > 1 && w[0] == '-') {
      for (const auto& name : value_options) {
        if (w == name) {
          ++i;
          break;
        }
      }
      continue;
    }
    if (++positionals > before) {
      words.insert(words.begin() + static_cast<std::ptrdiff_t>(i), "--");
      return;
    }
  }
}

// The parser takes a word "++" for the end of a subcommand's own words and
// drops it, a rule of its own that no command of this tool has: every word is
// a value as typed, "++" too. Such a word reaches the parser under a stand-in
// that is part of no word of the line (nor of the parser's own texts, which
// hold no control character), and the values and messages the parser gives
// back have it as typed.
class TypedPlusPlus {
 public:
  explicit TypedPlusPlus(const std::vector<std::string>& words) {
    auto in_a_word = [&] {
      return std::any_of(words.begin(), words.end(), [&](const std::string& word) {
        return word.find(stand_in_) != std::string::npos;
      });
    };
    while (in_a_word()) stand_in_ = "\x01" + stand_in_ + "\x01";
  }
  void hide(std::vector<std::string>& words) const {
    for (auto& word : words) {
      if (word == kWord) word = stand_in_;
    }
  }
  std::string typed(std::string text) const {
    for (auto at = text.find(stand_in_); at != std::string::npos;
         at = text.find(stand_in_, at + kWord.size())) {
      text.replace(at, stand_in_.size(), kWord);
    }
    return text;
  }

 private:
  static constexpr std::string_view kWord = "++";
  std::string stand_in_ = "\x01++\x01";
};

Error error_from(const CLI::Error& e, const TypedPlusPlus& words) {
  ErrorKind kind = ErrorKind::Other;
  if (dynamic_cast<const CLI::CallForVersion*>(&e)) {
    kind = ErrorKind::DisplayVersion;
  } else if (dynamic_cast<const CLI::RequiredError*>(&e)) {
    kind = ErrorKind::MissingRequiredArgument;
  } else if (dynamic_cast<const CLI::ValidationError*>(&e) ||
             dynamic_cast<const CLI::ConversionError*>(&e)) {
    kind = ErrorKind::InvalidValue;
  } else if (dynamic_cast<const CLI::ExcludesError*>(&e)) {
    kind = ErrorKind::ArgumentConflict;
  } else if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
    kind = ErrorKind::UnknownArgument;
  } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
    kind = ErrorKind::WrongNumberOfValues;
  }
  return Error{kind, words.typed(e.what())};
}

// The path of command names from the root to `app`, as help shows it.
std::string display_path(const CLI::App* app) {
  std::string path;
  for (const CLI::App* a = app; a != nullptr; a = a->get_parent()) {
    path = path.empty() ? a->get_name() : a->get_name() + " " + path;
  }
  return path;
}

std::string help_of(const CLI::App* app) {
  const CLI::App* parent = app->get_parent();
  std::string prefix = parent ? display_path(parent) : std::string();
  return app->get_formatter()->make_help(
      app, prefix.empty() ? app->get_name() : prefix + " " + app->get_name(),
      CLI::AppFormatMode::Normal);
}

// `help [COMMAND...]` at the level of `parent`.
Error help_command(CommandTree& tree, CLI::App* parent, const std::vector<std::string>& path,
                   const TypedPlusPlus& words) {
  CLI::App* target = parent;
  for (const auto& name : path) {
    CLI::App* next = nullptr;
    for (CLI::App* sub : target->get_subcommands([](CLI::App*) { return true; })) {
      if (!tree.is_help_command(sub) && sub->check_name(name)) {
        next = sub;
        break;
      }
    }
    if (next == nullptr) {
      return Error{ErrorKind::InvalidSubcommand,
                   "unrecognized subcommand '" + words.typed(name) + "'"};
    }
    target = next;
  }
  return Error{ErrorKind::DisplayHelp, help_of(target)};
}

std::unique_ptr<Matches> collect_matches(const CommandTree& tree, const CLI::App* app,
                                         const TypedPlusPlus& words) {
  auto matches = std::make_unique<Matches>();
  if (const auto* level = tree.level(app)) {
    for (const auto& bound : level->args) {
      const ArgSpec& spec = *bound.spec;
      if (spec.kind == ArgKind::Flag) {
        matches->flags[std::string(spec.id)] = bound.option->count() > 0;
      } else if (bound.option->count() > 0) {
        auto& values = matches->values[std::string(spec.id)];
        for (const auto& value : bound.option->results()) values.push_back(words.typed(value));
      } else if (!spec.default_value.empty()) {
        matches->values[std::string(spec.id)] = {std::string(spec.default_value)};
      }
    }
  }
  auto chosen = app->get_subcommands();
  if (!chosen.empty()) {
    matches->subcommand_name = chosen.front()->get_name();
    matches->subcommand = collect_matches(tree, chosen.front(), words);
  }
  return matches;
}

}  // namespace

namespace {

// A command that takes no arguments (the hooks among them, which run on every
// tool call of the host): the word alone, with nothing after it, names the
// command, and building the parser for it would be most of such a start's
// own work.
std::optional<Commands> bare_command(std::string_view word) {
  std::optional<Commands> found;
  each_alternative<Commands>([&](auto tag) {
    using Record = typename decltype(tag)::type;
    constexpr const auto& described = Record::description;
    if constexpr (std::tuple_size_v<std::remove_cvref_t<decltype(described.args)>> == 0) {
      if (!found &&
          (described.word == word || (!described.alias.empty() && described.alias == word))) {
        found = Record{};
      }
    }
  });
  return found;
}

// A command given only words (`send TARGET FROM`, as agents run it between
// their turns): nothing that looks like an option, no more words than it
// has positionals, each of them text. The words fill its positionals in
// order, as the parser would place them, and everything else takes its
// default, without building the parser. Any other line (an option, a word
// that begins with "-" or is empty, a number to check, a trailing message, a
// level below, a required positional after an optional one, too few or too
// many words) is left to the parser, and so is one that would not convert.
std::optional<Cli> plain_words_command(const std::vector<std::string>& args) {
  const CommandSpec* spec = CommandTree::find(level_specs<Commands>(), args[1]);
  if (spec == nullptr || spec->below != nullptr) return std::nullopt;
  const std::size_t given = args.size() - 2;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i].empty() || args[i][0] == '-') return std::nullopt;
  }
  auto command = std::make_unique<Matches>();
  std::size_t position = 0;
  bool optional_seen = false;
  for (const auto& arg : spec->args) {
    switch (arg.kind) {
      case ArgKind::Flag: command->flags[std::string(arg.id)] = false; continue;
      case ArgKind::Option: break;
      case ArgKind::Positional:
        if (arg.type != ValueType::Text || (arg.required && optional_seen)) return std::nullopt;
        optional_seen = optional_seen || !arg.required;
        if (position < given) {
          command->values[std::string(arg.id)] = {args[2 + position++]};
          continue;
        }
        if (arg.required) return std::nullopt;
        break;
      case ArgKind::TrailingWords:
      case ArgKind::Subcommands: return std::nullopt;
    }
    if (!arg.default_value.empty()) {
      command->values[std::string(arg.id)] = {std::string(arg.default_value)};
    }
  }
  if (position < given) return std::nullopt;
  Matches root;
  root.subcommand_name = std::string(spec->word);
  root.subcommand = std::move(command);
  auto converted = cli_from_matches(root);
  if (!converted) return std::nullopt;
  return std::move(converted).value();
}

}  // namespace

common::Result<Cli, Error> parse_cli(const std::vector<std::string>& args) {
  if (args.size() == 2) {
    if (auto bare = bare_command(args[1])) return Cli{std::move(*bare)};
  }
  if (args.size() >= 2) {
    if (auto plain = plain_words_command(args)) return std::move(*plain);
  }
  return parse_cli_in_full(args);
}

common::Result<Cli, Error> parse_cli_in_full(const std::vector<std::string>& args) {
  if (args.size() <= 1) {
    auto tree = build_cli();
    return common::err(Error{ErrorKind::DisplayHelp, help_of(&tree->root())});
  }
  // The first word names the one command this start parses.
  auto tree = std::make_unique<CommandTree>(args[1], args.size() > 2 ? args[2] : std::string());
  CLI::App& root = tree->root();

  std::vector<std::string> words(args.begin() + 1, args.end());
  if (const CommandSpec* named = CommandTree::find(level_specs<Commands>(), words[0])) {
    if (named->below == nullptr) {
      mark_trailing_message(words, 1, *named);
    } else if (words.size() > 1) {
      if (const CommandSpec* below = CommandTree::find(*named->below, words[1])) {
        mark_trailing_message(words, 2, *below);
      }
    }
  }

  const TypedPlusPlus plus_plus(words);
  plus_plus.hide(words);
  try {
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // The help of the deepest command named on the line.
    return common::err(Error{ErrorKind::DisplayHelp, root.help()});
  } catch (const CLI::Error& e) {
    return common::err(error_from(e, plus_plus));
  }

  auto chosen = root.get_subcommands();
  if (!chosen.empty()) {
    CLI::App* sub = chosen.front();
    if (tree->is_help_command(sub)) {
      return common::err(
          help_command(*tree, &root, sub->get_option("COMMAND")->results(), plus_plus));
    }
    if (tree->has_level_below(sub)) {
      auto live_chosen = sub->get_subcommands();
      if (live_chosen.empty()) {
        if (words.size() == 1) return common::err(Error{ErrorKind::DisplayHelp, help_of(sub)});
        return common::err(Error{ErrorKind::MissingSubcommand,
                                 "a subcommand is required but one was not provided"});
      }
      if (tree->is_help_command(live_chosen.front())) {
        return common::err(help_command(
            *tree, sub, live_chosen.front()->get_option("COMMAND")->results(), plus_plus));
      }
    }
  }
  return cli_from_matches(*collect_matches(*tree, &root, plus_plus));
}

// ---------------------------------------------------------------------------
// Conversion of a parse result into the command records.

namespace {

Error missing_argument(std::string_view field) {
  return Error{ErrorKind::MissingRequiredArgument,
               "the following required argument was not provided: " + std::string(field)};
}

template <class V>
common::Result<V, Error> convert_level(const Matches& m);

// Fills one field from the parse result; returns an error text when the field
// cannot be filled.
template <class T>
std::optional<Error> fill_field(const Matches& m, std::string_view id, T& field) {
  if constexpr (detail::is_variant<T>::value) {
    // The level below, from this command's own parse result.
    auto below = convert_level<T>(m);
    if (!below) return std::move(below).error();
    field = std::move(below).value();
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, bool>) {
    auto it = m.flags.find(id);
    if (it == m.flags.end()) return missing_argument(id);
    field = it->second;
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    auto it = m.values.find(id);
    field = it == m.values.end() ? std::vector<std::string>{} : it->second;
    return std::nullopt;
  } else if constexpr (detail::is_optional<T>::value) {
    auto it = m.values.find(id);
    if (it == m.values.end() || it->second.empty()) {
      field.reset();
      return std::nullopt;
    }
    typename T::value_type value{};
    if (auto e = fill_field(m, id, value)) return e;
    field = std::move(value);
    return std::nullopt;
  } else {
    auto it = m.values.find(id);
    if (it == m.values.end() || it->second.empty()) return missing_argument(id);
    const std::string& text = it->second.back();
    if constexpr (std::is_same_v<T, std::string>) {
      field = text;
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
      field = platform::path_from_utf8(text);
    } else {
      static_assert(std::is_integral_v<T>);
      auto value = parse_whole<T>(text);
      if (!value) {
        return Error{ErrorKind::InvalidValue,
                     "invalid value '" + text + "' for '" + std::string(id) + "'"};
      }
      field = *value;
    }
    return std::nullopt;
  }
}

template <class Record>
common::Result<Record, Error> record_from_matches(const Matches& m) {
  Record record{};
  std::optional<Error> error;
  each_field(record, [&](std::string_view id, auto& field) {
    if (!error) error = fill_field(m, id, field);
  });
  if (error) return common::err(std::move(*error));
  return record;
}

// Builds the alternative of the variant V whose record carries the command
// word `word`; nothing when no record does.
template <class V, std::size_t I = 0>
std::optional<common::Result<V, Error>> variant_from_matches(std::string_view word,
                                                             const Matches& m) {
  if constexpr (I < std::variant_size_v<V>) {
    using Record = std::variant_alternative_t<I, V>;
    if (Record::description.word == word) {
      auto record = record_from_matches<Record>(m);
      if (!record) return common::Result<V, Error>(common::err(std::move(record).error()));
      return common::Result<V, Error>(V(std::in_place_index<I>, std::move(record).value()));
    }
    return variant_from_matches<V, I + 1>(word, m);
  } else {
    return std::nullopt;
  }
}

template <class V>
common::Result<V, Error> convert_level(const Matches& m) {
  if (!m.subcommand) {
    return common::err(
        Error{ErrorKind::MissingSubcommand, "a subcommand is required but one was not provided"});
  }
  if (auto converted = variant_from_matches<V>(m.subcommand_name, *m.subcommand)) {
    return std::move(*converted);
  }
  return common::err(Error{ErrorKind::InvalidSubcommand,
                           "the subcommand '" + m.subcommand_name + "' wasn't recognized"});
}

// What keeps the descriptions of the records of the variant V, and of the
// levels below them, from serving as written; added to `problems`.
template <class V>
void level_problems(std::vector<std::string>& problems) {
  std::set<std::string_view> words = {"help"};  // each level has a help command of its own
  std::set<std::string_view> records;
  each_alternative<V>([&](auto tag) {
    using Record = typename decltype(tag)::type;
    const auto& described = Record::description;
    const std::string name(described.variant);
    // A record that inherits the description of the one it derives from, say.
    if (!records.insert(described.variant).second) {
      problems.push_back("two records of one level are named " + name);
    }
    for (std::string_view word : {described.word, described.alias}) {
      if (!word.empty() && !words.insert(word).second) {
        problems.push_back("the word '" + std::string(word) + "' of " + name +
                           " names another command of its level too");
      }
    }
    std::set<std::string_view> ids;
    each_arg<Record>([&](const auto& arg) {
      const std::string id(arg.spec.id);
      if (!ids.insert(arg.spec.id).second) {
        problems.push_back("two arguments of " + name + " are named " + id);
      }
      if (arg.excluded != nullptr && id_of<Record>(arg.excluded).empty()) {
        problems.push_back("the argument " + id + " of " + name +
                           " excludes a field that no argument of " + name + " fills");
      }
      using Field = typename std::remove_cvref_t<decltype(arg)>::Field;
      if constexpr (detail::is_variant<Field>::value) level_problems<Field>(problems);
    });
  });
}

// The 29 commands of the tool's surface and the hidden `hook-stop`, which
// the plug-in's Stop hook runs.
static_assert(std::variant_size_v<Commands> == 30);
static_assert(std::variant_size_v<LiveCommands> == 15);

}  // namespace

common::Result<LiveCommands, Error> live_commands_from_matches(const Matches& matches) {
  return convert_level<LiveCommands>(matches);
}

common::Result<Commands, Error> commands_from_matches(const Matches& matches) {
  return convert_level<Commands>(matches);
}

std::vector<std::string> table_mismatches() {
  std::vector<std::string> problems;
  level_problems<Commands>(problems);
  return problems;
}

common::Result<Cli, Error> cli_from_matches(const Matches& matches) {
  if (!matches.subcommand) return Cli{};
  const auto& names = top_level_names();
  if (std::find(names.begin(), names.end(), matches.subcommand_name) == names.end()) return Cli{};
  auto command = commands_from_matches(matches);
  if (!command) return common::err(std::move(command).error());
  return Cli{std::move(command).value()};
}

// ---------------------------------------------------------------------------
// Diagnostic text forms.

namespace {

template <class T>
std::string debug_value(const T& value);

template <class V>
std::string debug_variant(const V& v) {
  return std::visit(
      [](const auto& record) {
        using Record = std::decay_t<decltype(record)>;
        std::string out(Record::description.variant);
        std::string fields;
        each_field(record, [&](std::string_view id, const auto& field) {
          fields += fields.empty() ? " { " : ", ";
          fields += std::string(id) + ": " + debug_value(field);
        });
        return fields.empty() ? out : out + fields + " }";
      },
      v);
}

template <class T>
std::string debug_value(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return common::output::debug_quote(value);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return common::output::debug_quote(platform::path_utf8(value));
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else if constexpr (detail::is_optional<T>::value) {
    return value ? "Some(" + debug_value(*value) + ")" : "None";
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i)
      out += (i ? ", " : "") + common::output::debug_quote(value[i]);
    return out + "]";
  } else {
    return debug_variant(value);
  }
}

}  // namespace

std::string to_debug(const LiveCommands& command) { return debug_variant(command); }
std::string to_debug(const Commands& command) { return debug_variant(command); }
std::string to_debug(const Cli& cli) { return "Cli { command: " + debug_value(cli.command) + " }"; }

}  // namespace cli
