// Device id file, id rule and token minting.
#include "local_ostrel/identity.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace ostrel::local_ostrel {

namespace fs = std::filesystem;

namespace {

// The upper bound that valid_id enforces.
constexpr size_t kMaxIdLength = 128;
// 16 random bytes make a device id of 32 hex digits.
constexpr size_t kDeviceIdBytes = 16;
// {"alg":"HS256","typ":"JWT"}, base64url without padding.
constexpr char kTokenHeader[] = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

// ASCII only; every byte of a multi-byte UTF-8 character is at least 0x80 and fails.
bool id_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}


}  // namespace

// Any failure of the random source becomes the single kNoRandom text.
std::expected<std::string, std::string> random_hex(size_t n) {
  auto hex = base::try_random_hex(n);
  if (!hex) return std::unexpected(std::string(kNoRandom));
  return std::move(*hex);
}

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  for (unsigned char c : id) {
    if (!id_char(c)) return false;
  }
  return true;
}

std::optional<std::string> check_ids(std::string_view workspace_id, std::string_view project_id) {
  if (!valid_id(workspace_id) || !valid_id(project_id)) return std::string(kInvalidId);
  return std::nullopt;
}

// A relative or empty XDG_CONFIG_HOME is ignored and HOME is used instead; for example
// XDG_CONFIG_HOME="/cfg" gives "/cfg" joined with kAppIdentifier.
std::expected<fs::path, std::string> config_dir() {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg) / kAppIdentifier;
  const char* home = getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    return std::unexpected(std::string("unknown path: no configuration folder"));
  }
  return fs::path(home) / ".config" / kAppIdentifier;
}

// An existing file is used only when its content is valid UTF-8 and, once whitespace is trimmed, a
// valid id; an unreadable, empty or malformed file is replaced by a new id rather than reported.
std::expected<std::string, std::string> load_or_create_device_id(const fs::path& folder) {
  const fs::path file = folder / kDeviceIdFile;
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      if (in.good() || in.eof()) {
        std::string content = text.str();
        if (base::utf8_valid(content)) {
          std::string_view id = base::trim_space(content);
          if (valid_id(id)) return std::string(id);
        }
      }
    }
  }
  auto made = random_hex(kDeviceIdBytes);
  if (!made) return std::unexpected(made.error());
  std::string id = std::move(*made);
  // The 16-digit suffix gives each writer its own temporary name, so concurrent writers do not
  // share a file.
  auto suffix = random_hex(8);
  if (!suffix) return std::unexpected(suffix.error());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  // Written beside the file and renamed over it, so that the file holds
  // either the old content or the whole new id, never a part of it.
  const fs::path tmp = folder / (std::string(kDeviceIdFile) + ".tmp-" + *suffix);
  // O_EXCL refuses to reuse an existing file of that name; the process umask narrows the 0666
  // mode.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(base::system_text(errno));
  size_t done = 0;
  // write may take fewer bytes than asked or be interrupted, so the loop resumes until every byte
  // is written and retries on EINTR.
  while (done < id.size()) {
    ssize_t n = ::write(fd, id.data() + done, id.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(base::system_text(err));
    }
    done += static_cast<size_t>(n);
  }
  // A failed close can mean the data never reached the file, so it is treated as a write failure
  // and the temporary file is removed.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(base::system_text(err));
  }
  // rename replaces the old file in one step because both paths lie in the same folder.
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(base::system_text(err));
  }
  // The id is written without a newline; the reading side trims whitespace, so one added by hand
  // would still be accepted.
  return id;
}

std::expected<std::string, std::string> DeviceIdCell::get(
    const std::function<std::expected<fs::path, std::string>()>& folder) {
  // Held across the file work: two first calls that both found no valid id
  // would otherwise each write their own, and one of them would return an id
  // the file no longer holds.
  std::lock_guard lock(mu_);
  if (id_) return *id_;
  auto dir = folder();
  if (!dir) return std::unexpected(dir.error());
  auto id = load_or_create_device_id(*dir);
  if (!id) return std::unexpected(id.error());
  id_ = *id;
  return *id_;
}

std::expected<std::string, std::string> device_id() {
  // One static cell per process, so once a call has succeeded every later caller in the run gets
  // the same id.
  static DeviceIdCell cell;
  return cell.get(config_dir);
}

// The payload is built by hand with its keys in sorted order, and write_string escapes the ids;
// now_unix 1000 gives "exp":1300. The signature is HMAC-SHA256 with `secret` over
// "header.payload", base64url-encoded and appended after a second dot.
std::string mint_token_at(std::string_view secret, std::string_view workspace_id,
                          std::string_view project_id, std::string_view computer_id,
                          int64_t now_unix) {
  std::string payload = "{\"computerId\":";
  base::json::write_string(payload, computer_id);
  payload += ",\"exp\":" + std::to_string(now_unix + kTokenLifetimeSeconds) + ",\"projectId\":";
  base::json::write_string(payload, project_id);
  payload += ",\"userId\":\"desktop\",\"workspaceId\":";
  base::json::write_string(payload, workspace_id);
  payload += "}";
  std::string token = std::string(kTokenHeader) + "." + base::base64url_encode(payload);
  std::string signature = base::base64url_encode(base::hmac_sha256(secret, token));
  return token + "." + signature;
}

std::string mint_token(std::string_view secret, std::string_view workspace_id,
                       std::string_view project_id, std::string_view computer_id) {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // A clock set before 1970 gives a negative count; it is clamped to 0, so exp becomes 300.
  if (now < 0) now = 0;
  return mint_token_at(secret, workspace_id, project_id, computer_id, now);
}

}  // namespace ostrel::local_ostrel
