#include "platform/url_opener.hpp"

#include "platform/child_process.hpp"

namespace quillmere {

void openWeb(const std::string& url) {
  // The browser that xdg-open starts inherits its streams; its chatter is not our log.
  auto child = ChildProcess::spawnSilenced({"xdg-open", url});
  if (child) std::move(*child).reapInBackground();
}

}  // namespace quillmere
