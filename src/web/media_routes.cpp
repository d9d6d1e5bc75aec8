#include "web/media_routes.hpp"

#include <utility>

#include "http/image_sniff.hpp"
#include "http/reply.hpp"
#include "http/static_content.hpp"
#include "library/audio_formats.hpp"
#include "library/embedded_picture.hpp"
#include "web/open_audio.hpp"

namespace quillmere::web {
namespace {

void refuse(http::Response& res) {
  http::writeError(res, "404 page not found", 404);
}

}  // namespace

void serveAudio(server& s, http::Request& req, http::Response& res) {
  auto track = openAudio(s, req.param("ref"));
  if (!track) return refuse(res);
  std::string_view type = libraryscan::audioContentType(track->format);
  if (type.empty()) return refuse(res);
  res.set("Cache-Control", "private, no-store");
  // Lets a fetch-based player read where a range reply sits in the file.
  res.set("Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length");
  http::serveFile(req, res,
                  {std::move(track->file), static_cast<std::int64_t>(track->info.st_size),
                   static_cast<std::int64_t>(track->info.st_mtim.tv_sec), type});
}

void serveArtwork(server& s, http::Request& req, http::Response& res) {
  auto track = openAudio(s, req.param("ref"));
  if (!track) return refuse(res);
  auto picture = firstEmbeddedPicture(track->file.get());
  if (!picture || !*picture || (*picture)->empty() || (*picture)->size() > kMaxPictureBytes)
    return refuse(res);
  // Of the whole sniffing algorithm only its image patterns can name an image type, so they
  // alone decide here; the type the tag states is not trusted.
  std::string_view type = http::sniffImageType(**picture);
  if (type != "image/jpeg" && type != "image/png" && type != "image/webp" && type != "image/gif")
    return refuse(res);
  res.set("Content-Type", type);
  res.set("Cache-Control", "private, max-age=3600");
  res.status = 200;
  res.body = std::move(**picture);
}

}  // namespace quillmere::web
