#include "tools/tool_paths.h"

#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/text.h"
#include "tools/tool_args.h"

namespace {
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t slash = path.find('/', i);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > i) parts.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  return parts;
}

std::optional<std::string> real_path(const std::string& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

std::string path_join(std::string_view base, std::string_view rest) {
  if (rest.empty()) return std::string(base);
  if (base == "/") return "/" + std::string(rest);
  return std::string(base) + "/" + std::string(rest);
}
}  // namespace

std::string path_normalize(std::string_view path) {
  bool absolute = path.starts_with('/');
  std::vector<std::string_view> kept;
  for (std::string_view part : path_components(path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out;
}

bool path_under(std::string_view path, std::string_view folder) {
  std::vector<std::string_view> p = path_components(path), f = path_components(folder);
  if (path.starts_with('/') != folder.starts_with('/') || f.size() > p.size()) return false;
  for (std::size_t i = 0; i < f.size(); ++i)
    if (p[i] != f[i]) return false;
  return true;
}

std::string path_resolve_existing(std::string_view normalized, LinkUse link_use) {
  std::string path(normalized);
  std::string last;
  if (link_use == LinkUse::Itself && path != "/") {
    std::size_t slash = path.rfind('/');
    last = path.substr(slash + 1);
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  // Walk back from the whole path to the longest prefix that exists, then put the rest back on.
  std::string head = path;
  std::string tail;
  while (true) {
    if (auto real = real_path(head)) {
      std::string resolved = path_normalize(path_join(*real, tail));
      return path_normalize(path_join(resolved, last));
    }
    std::size_t slash = head.rfind('/');
    if (slash == std::string::npos || head == "/") break;
    std::string piece = head.substr(slash + 1);
    tail = tail.empty() ? piece : piece + "/" + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
  return std::string(normalized);
}

std::expected<ResolvedPath, std::string> tool_path_arg(const std::optional<std::string>& workdir, const Json& input,
                                                       std::string_view key, PathArg kind, LinkUse link_use) {
  std::string raw = json_str_arg(input, key);
  std::string t(trim(raw));
  if (t.empty() && kind == PathArg::MayBeEmpty) {
    if (!workdir) return std::unexpected("No working folder is open. Pass an absolute path.");
    return ResolvedPath{*workdir, false};
  }
  if (t.empty()) return std::unexpected("path is required");
  std::string p;
  if (t.starts_with('/')) {
    p = path_normalize(t);
    if (!workdir) return ResolvedPath{p, true};
  } else {
    if (!workdir) return std::unexpected("No working folder is open. Use an absolute path.");
    p = path_normalize(*workdir + "/" + t);
  }
  std::string folder = path_normalize(*workdir);
  bool outside = !path_under(path_resolve_existing(p, link_use), path_resolve_existing(folder));
  return ResolvedPath{p, outside};
}
