/*
 * Turns the path argument of a tool call into the path to work on and a verdict whether it lies
 * outside the working folder. tool_path_arg joins and normalises the text; path_resolve_existing
 * then walks the symbolic links of both the result and the folder, and path_under compares the two
 * resolved paths. The lexical path and the resolved one are returned side by side, since the first
 * is what the tool uses and the second is what the verdict rests on.
 */
#include "tools/tool_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "platform/text.h"
#include "tools/tool_args.h"

namespace {
// The parts are views into the caller's text, which must outlive them. Empty parts are dropped, so
// "/a//b/" gives "a" and "b"; the leading slash is lost too, and callers test for it themselves.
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

// As many links as the system follows in one lookup; past that a path names nothing.
constexpr int kMaxLinks = 40;

std::string link_target(const std::string& link) {
  char buffer[PATH_MAX];
  // readlink writes no terminating null, so the string is built from the returned length.
  ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string path_join(std::string_view base, std::string_view rest) {
  // path_resolve_existing relies on this when it has no final link to put back.
  if (rest.empty()) return std::string(base);
  if (base == "/") return str_cat({"/", rest});
  return str_cat({base, "/", rest});
}
}  // namespace

// Uses `kept` as a stack that ".." pops: for "/a/../../b", "a" is pushed and popped, the second
// ".." finds nothing to pop, and "b" gives "/b".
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

// Compares text only, so ".." and links must be resolved beforehand. The root has no components,
// so any absolute path lies under it.
bool path_under(std::string_view path, std::string_view folder) {
  std::vector<std::string_view> p = path_components(path), f = path_components(folder);
  if (path.starts_with('/') != folder.starts_with('/') || f.size() > p.size()) return false;
  for (std::size_t i = 0; i < f.size(); ++i)
    if (p[i] != f[i]) return false;
  return true;
}

std::string path_resolve_existing(std::string_view normalized, LinkUse link_use) {
  if (!normalized.starts_with('/')) return std::string(normalized);
  std::string path(normalized);
  std::string last;
  // The final component is set aside, so that links are followed in its parent folders but not in
  // itself: "/w/out" walks "/w" and gets "out" back at the end. For "/out" the parent is the root.
  if (link_use == LinkUse::Itself && path != "/") {
    std::size_t slash = path.rfind('/');
    last = path.substr(slash + 1);
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  // Components still to walk, the next one at the back. A link puts its target's components in front of
  // the rest; a link whose target is missing is judged by that target all the same, so that a file
  // created through it is judged where it will be created.
  std::vector<std::string> todo;
  // The parts are copied into strings because later ones come from a link target that lives for
  // one round of the loop.
  for (std::string_view part : path_components(path)) todo.emplace_back(part);
  std::reverse(todo.begin(), todo.end());
  std::string resolved = "/";
  int links = 0;
  while (!todo.empty()) {
    std::string part;
    part.swap(todo.back());
    todo.pop_back();
    if (part == ".") continue;
    // The input is normalised, so ".." comes from a link's target. `resolved` has its links
    // already replaced, so dropping its last component gives the real parent folder.
    if (part == "..") {
      resolved = path_normalize(resolved + "/..");
      continue;
    }
    std::string next = path_join(resolved, part);
    struct stat st{};
    // lstat reports on the link itself, where stat would follow it and fail on a dangling one.
    if (::lstat(next.c_str(), &st) != 0) {
      // Nothing exists from here on: the rest applies lexically.
      std::string rest = next;
      for (auto it = todo.rbegin(); it != todo.rend(); ++it) rest = path_join(rest, *it);
      resolved = path_normalize(rest);
      break;
    }
    if (S_ISLNK(st.st_mode) && links < kMaxLinks) {
      ++links;
      std::string target = link_target(next);
      // A relative target continues from the folder that holds the link, which `resolved` still
      // names because `next` has not been taken over yet.
      if (target.starts_with('/')) resolved = std::string(1, '/');
      std::vector<std::string_view> parts = path_components(target);
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.emplace_back(*it);
      continue;
    }
    resolved = std::move(next);
  }
  return path_normalize(path_join(resolved, last));
}

std::expected<ResolvedPath, std::string> tool_path_arg(const std::optional<std::string>& workdir, const Json& input,
                                                       std::string_view key, PathArg kind, LinkUse link_use) {
  std::string raw = json_str_arg(input, key);
  std::string t(trim(raw));
  // An empty argument stands for the working folder itself, which is inside by definition.
  if (t.empty() && kind == PathArg::MayBeEmpty) {
    if (!workdir) return std::unexpected("No working folder is open. Pass an absolute path.");
    return ResolvedPath{*workdir, false, path_resolve_existing(path_normalize(*workdir))};
  }
  if (t.empty()) return std::unexpected("path is required");
  std::string p;
  if (t.starts_with('/')) {
    p = path_normalize(t);
    // Without a working folder there is nothing to be inside of, so an absolute path counts as
    // outside.
    if (!workdir) return ResolvedPath{p, true, path_resolve_existing(p, link_use)};
  } else {
    if (!workdir) return std::unexpected("No working folder is open. Use an absolute path.");
    p = path_normalize(*workdir + "/" + t);
  }
  std::string folder = path_normalize(*workdir);
  std::string resolved = path_resolve_existing(p, link_use);
  // The folder is resolved as well: if it is itself reached through a link, its own files would
  // otherwise resolve to paths that do not start with it.
  bool outside = !path_under(resolved, path_resolve_existing(folder));
  return ResolvedPath{p, outside, std::move(resolved)};
}
