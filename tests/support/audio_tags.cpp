/*
 * Writes one set of tag values into an audio file in a chosen tag format, so that tests can read
 * the same values back from each. Most formats go through TagLib, which receives the text fields
 * as a property map and the picture as a format-specific object. ID3v2.2 is assembled by hand and
 * put in front of the file's bytes. The file must already exist in the container that matches the
 * tag kind, and that pairing is defined here too.
 */
#include "support/audio_tags.hpp"

#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>

#include <memory>

namespace quillmere::test {
namespace {

// TagLib takes a std::string as Latin-1 unless told otherwise, which would garble names outside
// ASCII.
TagLib::String utf8(const std::string& s) {
  return TagLib::String(s, TagLib::String::UTF8);
}
// The length is passed explicitly because picture data may contain NUL bytes.
TagLib::ByteVector bytes(const std::string& s) {
  return TagLib::ByteVector(s.data(), static_cast<unsigned int>(s.size()));
}

TagLib::PropertyMap propertiesOf(const tagValues& v) {
  TagLib::PropertyMap map;
  auto put = [&](const char* key, const std::string& value) {
    // Empty values are left out, so the file has no such field rather than an empty one.
    if (!value.empty()) map.insert(key, TagLib::StringList(utf8(value)));
  };
  put("TITLE", v.title);
  put("ARTIST", v.artist);
  put("ALBUM", v.album);
  put("DATE", v.date);
  put("TRACKNUMBER", v.track);
  put("DISCNUMBER", v.disc);
  return map;
}

void addApic(TagLib::ID3v2::Tag* tag, const std::string& picture, const std::string& mime) {
  auto frame = std::make_unique<TagLib::ID3v2::AttachedPictureFrame>();
  frame->setMimeType(utf8(mime));
  frame->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
  frame->setPicture(bytes(picture));
  tag->addFrame(frame.release());  // the tag owns its frames
}

std::unique_ptr<TagLib::FLAC::Picture> flacPicture(const std::string& picture,
                                                   const std::string& mime) {
  auto p = std::make_unique<TagLib::FLAC::Picture>();
  p->setMimeType(utf8(mime));
  p->setType(TagLib::FLAC::Picture::FrontCover);
  p->setData(bytes(picture));
  return p;
}

// ID3v2.2: three-letter frame ids with three-byte sizes, and PIC with a three-letter image
// format instead of a MIME type.
std::string id3v22Tag(const tagValues& v) {
  std::string body;
  auto frame = [&](std::string_view id, const std::string& data) {
    body += id;
    // Frame sizes are plain big-endian numbers with 8 bits per byte, unlike the tag size further
    // down.
    body.push_back(static_cast<char>((data.size() >> 16) & 0xFF));
    body.push_back(static_cast<char>((data.size() >> 8) & 0xFF));
    body.push_back(static_cast<char>(data.size() & 0xFF));
    body += data;
  };
  auto text = [&](std::string_view id, const std::string& value) {
    // The leading zero byte declares the text encoding, ISO-8859-1, and counts towards the frame
    // size: "Hi" gives 3 bytes of data.
    if (!value.empty()) frame(id, std::string(1, '\0') + value);
  };
  text("TT2", v.title);
  text("TP1", v.artist);
  text("TAL", v.album);
  text("TYE", v.date);
  text("TRK", v.track);
  text("TPA", v.disc);
  // Encoding, image format, picture type 3 (front cover) and the end of an empty description. The
  // explicit length 6 is needed because the literal starts with a NUL.
  if (v.picture) frame("PIC", std::string("\0PNG\x03\0", 6) + *v.picture);
  // Padding, as the programs that wrote ID3v2.2 left room to edit the tag in place. TagLib 2
  // reads no frame that starts within the last 10 bytes of the tag, so without it a short last
  // frame (TPA "2/5") would be lost there.
  body.append(256, '\0');
  std::string tag = std::string("ID3\x02\x00\x00", 6);
  // The tag size uses 7 bits per byte and leaves out the 10-byte header. With only the title "Hi",
  // the body is 6 + 3 + 256 = 265 bytes, stored as 0, 0, 2, 9 because 2 * 128 + 9 = 265.
  for (int shift : {21, 14, 7, 0}) tag.push_back(static_cast<char>((body.size() >> shift) & 0x7F));
  return tag + body;
}

}  // namespace

std::string_view nameOf(tagKind kind) {
  switch (kind) {
    case tagKind::id3v22:
      return "id3v22";
    case tagKind::id3v23:
      return "id3v23";
    case tagKind::id3v24:
      return "id3v24";
    case tagKind::id3v1:
      return "id3v1";
    case tagKind::mp4:
      return "mp4";
    case tagKind::flac:
      return "flac";
    case tagKind::oggVorbis:
      return "oggVorbis";
    case tagKind::opus:
      return "opus";
    case tagKind::wavId3:
      return "wavId3";
  }
  return "";
}

// The three ID3v2 versions and ID3v1 all go into an MP3 file; each other kind has a container of
// its own.
toneKind toneFor(tagKind kind) {
  switch (kind) {
    case tagKind::id3v22:
    case tagKind::id3v23:
    case tagKind::id3v24:
    case tagKind::id3v1:
      return toneKind::mp3;
    case tagKind::mp4:
      return toneKind::m4a;
    case tagKind::flac:
      return toneKind::flac;
    case tagKind::oggVorbis:
      return toneKind::oggVorbis;
    case tagKind::opus:
      return toneKind::opus;
    case tagKind::wavId3:
      return toneKind::wav;
  }
  return toneKind::mp3;
}

testing::AssertionResult writeTags(const std::filesystem::path& path, tagKind kind,
                                   const tagValues& v) {
  const char* name = path.c_str();
  bool saved = false;
  switch (kind) {
    case tagKind::id3v22:
      // The old content is read completely before writeBytes truncates the file. Calling this
      // twice would stack a second tag in front of the first.
      writeBytes(path, id3v22Tag(v) + readBytes(path));
      return testing::AssertionSuccess();
    case tagKind::id3v23:
    case tagKind::id3v24: {
      TagLib::MPEG::File f(name, false);
      // Passing true creates the tag if the file has none, so the call on the next line can rely
      // on it being there.
      f.ID3v2Tag(true)->setProperties(propertiesOf(v));
      if (v.picture) addApic(f.ID3v2Tag(), *v.picture, v.pictureMime);
      // Both versions are built the same way and differ only in the version written here.
      // StripOthers removes any other tag type, so a reader cannot take its values from elsewhere.
      saved = f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers,
                     kind == tagKind::id3v23 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4);
      break;
    }
    case tagKind::id3v1: {
      TagLib::MPEG::File f(name, false);
      auto* tag = f.ID3v1Tag(true);
      tag->setTitle(utf8(v.title));
      tag->setArtist(utf8(v.artist));
      tag->setAlbum(utf8(v.album));
      // ID3v1 stores numbers, and stoi stops at the first other character: "2021-05-01" becomes
      // 2021 and "3/12" becomes 3. Text that does not start with a number would throw. Disc and
      // picture are not written, as the format has no field for them.
      if (!v.date.empty()) tag->setYear(static_cast<unsigned>(std::stoi(v.date)));
      if (!v.track.empty()) tag->setTrack(static_cast<unsigned>(std::stoi(v.track)));
      saved = f.save(TagLib::MPEG::File::ID3v1, TagLib::File::StripOthers);
      break;
    }
    case tagKind::mp4: {
      TagLib::MP4::File f(name, false);
      f.setProperties(propertiesOf(v));
      if (v.picture) {
        TagLib::MP4::CoverArtList covers;
        // The cover is marked as PNG whatever pictureMime says.
        covers.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::PNG, bytes(*v.picture)));
        f.tag()->setItem("covr", covers);
      }
      saved = f.save();
      break;
    }
    case tagKind::flac: {
      TagLib::FLAC::File f(name, false);
      f.xiphComment(true)->setProperties(propertiesOf(v));
      if (v.picture)
        f.addPicture(flacPicture(*v.picture, v.pictureMime).release());  // the file owns it
      saved = f.save();
      break;
    }
    case tagKind::oggVorbis: {
      TagLib::Ogg::Vorbis::File f(name, false);
      f.tag()->setProperties(propertiesOf(v));
      // The comment takes ownership of the picture, hence the release.
      if (v.picture) f.tag()->addPicture(flacPicture(*v.picture, v.pictureMime).release());
      saved = f.save();
      break;
    }
    case tagKind::opus: {
      TagLib::Ogg::Opus::File f(name, false);
      f.tag()->setProperties(propertiesOf(v));
      if (v.picture) f.tag()->addPicture(flacPicture(*v.picture, v.pictureMime).release());
      saved = f.save();
      break;
    }
    case tagKind::wavId3: {
      TagLib::RIFF::WAV::File f(name, false);
      f.ID3v2Tag()->setProperties(propertiesOf(v));
      if (v.picture) addApic(f.ID3v2Tag(), *v.picture, v.pictureMime);
      // Saves only the ID3v2 tag and strips the RIFF INFO tag, the other place where a WAV file
      // can hold these values.
      saved = f.save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripOthers);
      break;
    }
  }
  if (!saved) return testing::AssertionFailure() << "TagLib could not save " << path;
  return testing::AssertionSuccess();
}

}  // namespace quillmere::test
