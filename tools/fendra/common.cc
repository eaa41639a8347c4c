/*
 * Turns a command's raw arguments into flags and positional arguments, and gives the commands one
 * way to print and to report. ParseCommand runs ParseArgs and settles help and bad command lines
 * itself, so a command that gets a value back has only the contents of its flags left to check.
 * MasterKeyOf then leads from the parsed flags to the key bytes. Diagnostics written here pass
 * through Fail, which flushes standard output first.
 */
#include "tools/fendra/common.h"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "fendra/y/keys.h"
#include "fendra/y/quote.h"

namespace fendra::tool {

// An absent flag and one given without a value both read as "", so a caller that must tell them
// apart asks Has.
std::string parsedArgs::Get(std::string_view name) const {
  auto it = flags.find(name);
  return it == flags.end() ? std::string() : it->second;
}

StatusOr<parsedArgs> ParseArgs(std::span<char* const> args, std::span<const flagSpec> spec) {
  parsedArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") {
      out.positional.insert(out.positional.end(), args.begin() + static_cast<ptrdiff_t>(i) + 1,
                            args.end());
      break;
    }
    // A lone "-" is too short to be a flag and counts as positional.
    if (a.size() < 2 || a[0] != '-') {
      out.positional.emplace_back(a);
      continue;
    }
    if (a == "-h" || a == "-help" || a == "--help") {
      out.help = true;
      continue;
    }
    std::string_view name = a.substr(a.starts_with("--") ? 2 : 1);
    std::string_view value;
    // Only the first '=' splits, so --prefix=a=b gives prefix the value "a=b".
    const size_t eq = name.find('=');
    const bool inlineValue = eq != std::string_view::npos;
    if (inlineValue) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const flagSpec* f = nullptr;
    for (const flagSpec& s : spec) {
      if (s.name == name) f = &s;
    }
    if (f == nullptr) return Status::Errorf("unknown flag {}", a);
    if (!f->takesValue) {
      if (inlineValue) return Status::Errorf("flag --{} takes no value", name);
      out.flags[std::string(name)] = "";
      continue;
    }
    if (!inlineValue) {
      if (i + 1 == args.size()) return Status::Errorf("flag --{} needs a value", name);
      // The next argument is taken even if it starts with a dash, and ++i keeps the loop from
      // parsing it again. A repeated flag keeps its last value.
      value = args[++i];
    }
    out.flags[std::string(name)] = std::string(value);
  }
  return out;
}

std::optional<parsedArgs> ParseCommand(std::string_view usage, std::span<char* const> args,
                                       std::span<const flagSpec> spec, size_t minPositional,
                                       size_t maxPositional, int* exit) {
  StatusOr<parsedArgs> parsed = ParseArgs(args, spec);
  if (parsed.ok() && parsed->help) {
    Out(usage);
    *exit = kExitOK;
    return std::nullopt;
  }
  std::string err;
  if (!parsed.ok()) {
    err = parsed.status().message();
  } else if (parsed->positional.size() < minPositional) {
    err = "missing arguments";
  } else if (parsed->positional.size() > maxPositional) {
    // The first argument too many sits at index maxPositional.
    err = fmt::format("unexpected argument {}", y::Quote(parsed->positional[maxPositional]));
  }
  if (!err.empty()) {
    *exit = UsageError(usage, err);
    return std::nullopt;
  }
  return std::move(*parsed);
}

int UsageError(std::string_view usage, std::string_view msg) {
  Fail(msg, kExitUsage);
  std::fwrite(usage.data(), 1, usage.size(), stderr);
  return kExitUsage;
}

int Fail(std::string_view msg, int code) {
  // Standard output is buffered, so without this flush the message could appear ahead of output
  // written before it.
  std::fflush(stdout);
  std::string line = "fendra: " + std::string(msg) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return code;
}

StatusOr<std::string> ReadMasterKeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Errorf("cannot read the master key file {}", y::Quote(path));
  std::ostringstream buf;
  buf << in.rdbuf();
  std::string key = buf.str();
  // The length decides whether a final line feed belongs to the key: 33 bytes ending in one become
  // 32, while a 32-byte key that happens to end in 0x0A stays whole.
  if (!key.empty() && key.back() == '\n' && key.size() % 8 == 1) key.pop_back();
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return Status::Errorf(
        "the master key file {} holds {} bytes: a master key is 16, 24 or 32 bytes (AES-128, "
        "-192, -256)",
        y::Quote(path), key.size());
  }
  return key;
}

StatusOr<std::string> MasterKeyOf(const parsedArgs& args) {
  if (!args.Has("master-key-file")) return std::string();
  return ReadMasterKeyFile(args.Get("master-key-file"));
}

std::string KeyText(std::string_view versionedKey) {
  if (versionedKey.size() < 8) return y::Quote(versionedKey);
  return y::Quote(y::ParseKey(versionedKey)) + " @" + std::to_string(y::ParseTs(versionedKey));
}

void Out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

}  // namespace fendra::tool
