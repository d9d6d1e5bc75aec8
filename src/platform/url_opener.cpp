#include "platform/url_opener.hpp"

#include "platform/child_process.hpp"

namespace quillmere {

void openWeb(const std::string& url) {
  auto child = ChildProcess::spawn({"xdg-open", url});
  if (child) std::move(*child).reapInBackground();
}

}  // namespace quillmere
