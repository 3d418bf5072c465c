// Reading, checking, extracting and swapping in an update package.
#include "updater/package.h"

#include <stdio.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/context.h"
#include "base/process.h"

namespace ostrel::updater {
namespace {

namespace fs = std::filesystem;
constexpr size_t kBlock = 512;

std::string field(const char* block, size_t off, size_t len) {
  const char* p = block + off;
  return std::string(p, strnlen(p, len));
}

// Octal, or base-256 when the top bit of the first byte is set.
std::optional<uint64_t> number_field(const char* block, size_t off, size_t len) {
  auto b0 = static_cast<unsigned char>(block[off]);
  uint64_t v = 0;
  if (b0 & 0x80) {
    for (size_t i = 0; i < len; i++) {
      auto b = static_cast<unsigned char>(block[off + i]);
      if (i == 0) b &= 0x7f;
      if (v >> 56) return std::nullopt;
      v = (v << 8) | b;
    }
    return v;
  }
  size_t i = 0;
  while (i < len && block[off + i] == ' ') i++;
  bool any = false;
  for (; i < len && block[off + i] >= '0' && block[off + i] <= '7'; i++) {
    if (v >> 60) return std::nullopt;
    v = v * 8 + static_cast<uint64_t>(block[off + i] - '0');
    any = true;
  }
  if (!any) return std::nullopt;
  return v;
}

bool checksum_ok(const char* block) {
  auto want = number_field(block, 148, 8);
  if (!want) return false;
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; i++) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
  }
  return sum == *want;
}

// The "path" and "linkpath" records of a pax extended header.
void read_pax(std::string_view data, std::optional<std::string>* path,
              std::optional<std::string>* linkpath) {
  while (!data.empty()) {
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos) return;
    size_t len = 0;
    for (char c : data.substr(0, sp)) {
      if (c < '0' || c > '9') return;
      len = len * 10 + static_cast<size_t>(c - '0');
    }
    if (len <= sp + 1 || len > data.size()) return;
    std::string_view rec = data.substr(sp + 1, len - sp - 2);  // without the newline
    size_t eq = rec.find('=');
    if (eq != std::string_view::npos) {
      auto key = rec.substr(0, eq);
      if (key == "path") *path = std::string(rec.substr(eq + 1));
      if (key == "linkpath") *linkpath = std::string(rec.substr(eq + 1));
    }
    data.remove_prefix(len);
  }
}

// Components of a relative name, "." and empty ones dropped.
std::vector<std::string> components(std::string_view name) {
  std::vector<std::string> out;
  while (!name.empty()) {
    size_t slash = name.find('/');
    std::string_view c = name.substr(0, slash);
    if (!c.empty() && c != ".") out.emplace_back(c);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// Checks a member name; the normalised name on success.
base::Result<std::string> check_name(const std::string& name) {
  if (name.starts_with('/')) return base::fail(fmt::format("member {}: absolute name", base::quote(name)));
  auto parts = components(name);
  for (const auto& p : parts) {
    if (p == "..") return base::fail(fmt::format("member {}: \"..\" in name", base::quote(name)));
  }
  return join(parts, parts.size());
}

}  // namespace

base::Result<std::vector<Member>> list_members(const fs::path& archive) {
  std::unique_ptr<gzFile_s, decltype(&gzclose)> gz(gzopen(archive.c_str(), "rb"), gzclose);
  if (!gz) return base::fail("read package: cannot open " + archive.string());
  auto read_block = [&](char* buf) -> base::Result<bool> {
    int n = gzread(gz.get(), buf, kBlock);
    if (n == 0) return false;
    if (n != static_cast<int>(kBlock)) return base::fail("read package: not a gzip-compressed tar archive");
    return true;
  };
  std::vector<Member> members;
  std::optional<std::string> long_name, long_link;
  char block[kBlock];
  while (true) {
    auto got = read_block(block);
    if (!got) return base::fail(got.error());
    if (!*got) break;  // end of data without end blocks
    if (std::all_of(block, block + kBlock, [](char c) { return c == 0; })) break;
    if (!checksum_ok(block)) return base::fail("read package: not a gzip-compressed tar archive");
    auto size = number_field(block, 124, 12);
    if (!size) return base::fail("read package: bad member size");
    char type = block[156];
    // Extension headers carry data that applies to the next member.
    if (type == 'L' || type == 'K' || type == 'x') {
      if (*size > (1u << 20)) return base::fail("read package: extension header too large");
      std::string data;
      for (uint64_t left = *size; left > 0;) {
        auto more = read_block(block);
        if (!more || !*more) return base::fail("read package: truncated archive");
        size_t take = std::min<uint64_t>(left, kBlock);
        data.append(block, take);
        left -= take;
      }
      if (type == 'x') {
        read_pax(data, &long_name, &long_link);
      } else {
        (type == 'L' ? long_name : long_link) = std::string(data.c_str());
      }
      continue;
    }
    Member m;
    m.name = field(block, 0, 100);
    if (std::memcmp(block + 257, "ustar", 5) == 0) {
      std::string prefix = field(block, 345, 155);
      if (!prefix.empty()) m.name = prefix + "/" + m.name;
    }
    m.link = field(block, 157, 100);
    if (long_name) m.name = *std::exchange(long_name, std::nullopt);
    if (long_link) m.link = *std::exchange(long_link, std::nullopt);
    switch (type) {
      case '0': case '\0': case '7': m.type = Member::Type::kFile; break;
      case '5': m.type = Member::Type::kDirectory; break;
      case '2': m.type = Member::Type::kSymlink; break;
      case '1': m.type = Member::Type::kHardlink; break;
      default: m.type = Member::Type::kOther; break;
    }
    members.push_back(std::move(m));
    bool has_data = type != '5' && type != '2' && type != '1';
    for (uint64_t blocks = has_data ? (*size + kBlock - 1) / kBlock : 0; blocks > 0; blocks--) {
      auto more = read_block(block);
      if (!more || !*more) return base::fail("read package: truncated archive");
    }
  }
  int errnum = 0;
  gzerror(gz.get(), &errnum);
  if (errnum != Z_OK && errnum != Z_STREAM_END) return base::fail("read package: corrupt gzip data");
  return members;
}

base::Status check_members(const std::vector<Member>& members) {
  std::set<std::string> links;
  for (const auto& m : members) {
    auto name = check_name(m.name);
    if (!name) return base::fail(name.error());
    if (m.type == Member::Type::kSymlink) links.insert(*name);
  }
  auto through_link = [&](const std::vector<std::string>& parts, size_t upto) {
    for (size_t n = 1; n < upto; n++) {
      if (links.count(join(parts, n))) return true;
    }
    return false;
  };
  for (const auto& m : members) {
    auto parts = components(m.name);
    auto q = base::quote(m.name);
    if (m.type == Member::Type::kOther) return base::fail(fmt::format("member {}: unsupported type", q));
    if (through_link(parts, parts.size())) {
      return base::fail(fmt::format("member {}: goes through a symbolic link", q));
    }
    if (m.type == Member::Type::kHardlink) {
      auto target = check_name(m.link);
      if (!target) return base::fail(fmt::format("member {}: hard link outside the package", q));
      if (through_link(components(*target), components(*target).size() + 1)) {
        return base::fail(fmt::format("member {}: hard link through a symbolic link", q));
      }
    }
    if (m.type == Member::Type::kSymlink) {
      if (m.link.empty() || m.link.starts_with('/')) {
        return base::fail(fmt::format("member {}: symbolic link outside the package", q));
      }
      // Resolve the target from the link's folder, by name only; going
      // through another link could lead anywhere, so that is refused too.
      std::vector<std::string> at(parts.begin(), parts.end() - (parts.empty() ? 0 : 1));
      auto target = components(m.link);
      for (size_t i = 0; i < target.size(); i++) {
        if (target[i] == "..") {
          if (at.empty()) return base::fail(fmt::format("member {}: symbolic link outside the package", q));
          at.pop_back();
          continue;
        }
        at.push_back(target[i]);
        if (i + 1 < target.size() && links.count(join(at, at.size()))) {
          return base::fail(fmt::format("member {}: symbolic link through another link", q));
        }
      }
    }
  }
  return {};
}

base::Result<StagingDir> StagingDir::make(const fs::path& install_dir) {
  fs::path dir = install_dir.lexically_normal();
  if (dir.filename().empty()) dir = dir.parent_path();
  // A relative or empty path would stage in whatever the working folder is.
  if (!dir.is_absolute() || dir.filename().empty()) {
    return base::fail(fmt::format("install folder {} is not an absolute folder path", base::quote(install_dir.string())));
  }
  std::string tmpl = (dir.parent_path() / ("." + dir.filename().string() + "-update-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    return base::fail(fmt::format("create staging folder beside {}: {}", dir.string(), base::system_text(errno)));
  }
  return StagingDir(tmpl);
}

StagingDir::~StagingDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

base::Status install_archive(const fs::path& archive, const fs::path& install_dir,
                             const StagingDir& staging) {
  auto members = list_members(archive);
  if (!members) return base::fail(members.error());
  if (auto ok = check_members(*members); !ok) return base::fail(ok.error().prefixed("check package"));
  std::error_code ec;
  if (!fs::is_directory(install_dir, ec)) {
    return base::fail("install: " + install_dir.string() + " is not a folder");
  }
  fs::path fresh = staging.path() / "new";
  if (::mkdir(fresh.c_str(), 0755) != 0) {
    return base::fail(fmt::format("install: create {}: {}", fresh.string(), base::system_text(errno)));
  }
  base::Command tar;
  tar.argv = {"tar", "--extract", "--gzip", "--no-same-owner", "--file", fs::absolute(archive).string(),
              "--directory", fresh.string()};
  auto r = base::run(base::Context::background(), tar);
  if (!r.ok()) {
    std::string detail = r.err.empty() ? r.error->message() : r.err;
    while (!detail.empty() && detail.back() == '\n') detail.pop_back();
    return base::fail("install: extract package: " + detail);
  }
  // One atomic step: the new tree takes the install folder's name and the
  // old tree moves into the staging folder, which is removed afterwards.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) != 0) {
    return base::fail(fmt::format("install: swap in {}: {}", install_dir.string(), base::system_text(errno)));
  }
  return {};
}

}  // namespace ostrel::updater
