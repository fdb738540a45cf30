/*
 * Cleans, joins and splits path text without touching the file system. CleanPath skips empty and
 * "." elements and lets ".." cancel the element before it. JoinPath and DirectoryOf build a text
 * and pass it through CleanPath.
 */
#include "base/paths.h"

#include <vector>

namespace base {

std::string CleanPath(std::string_view path) {
  if (path.empty())
    return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> elements;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view element = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (element.empty() || element == ".")
      continue;
    if (element == "..") {
      // A leading ".." in a relative path is kept, so "../a/../../b" becomes "../../b". In a
      // rooted path it is dropped, so "/../etc" becomes "/etc".
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string cleaned = rooted ? "/" : "";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0)
      cleaned += '/';
    cleaned += elements[i];
  }
  return cleaned.empty() ? "." : cleaned;
}

std::string JoinPath(std::string_view directory, std::string_view name) {
  return CleanPath(std::string(directory) + "/" + std::string(name));
}

std::string DirectoryOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // Keeping the slash makes "/agent.yaml" clean to "/" rather than to an empty text, which would
  // give ".".
  return CleanPath(slash == std::string_view::npos ? std::string_view{}
                                                   : path.substr(0, slash + 1));
}

}  // namespace base
