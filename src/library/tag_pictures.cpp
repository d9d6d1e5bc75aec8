/*
 * Picks one embedded picture from an opened file. The sniffed format chooses the TagLib class, and
 * each container's tags then go to a helper that returns the first picture's data, or nothing.
 * Picture types are not compared, so the first one wins whether it is a front cover or not.
 * TagLib's byte vectors share their data, so returning one copies no image.
 */
#include "library/tag_pictures.hpp"

#include <taglib/aifffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

namespace quillmere {
namespace {

using picture = std::optional<TagLib::ByteVector>;

// TagLib turns version 2.2 "PIC" frames into "APIC" frames as it reads them.
picture fromId3v2(TagLib::ID3v2::Tag* tag) {
  if (!tag) return std::nullopt;
  for (auto* frame : tag->frameList("APIC")) {
    // An APIC frame that TagLib holds as another class has no picture to give and is passed over.
    if (auto* attached = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame)) {
      return attached->picture();
    }
  }
  return std::nullopt;
}

picture fromXiph(TagLib::Ogg::XiphComment* comment) {
  if (!comment) return std::nullopt;
  auto pictures = comment->pictureList();
  if (pictures.isEmpty()) return std::nullopt;
  return pictures.front()->data();
}

// Native picture blocks come first, then the Xiph comment, then an ID3v2 tag; a comment without
// pictures does not end the search.
picture fromFlac(TagLib::FLAC::File& file) {
  auto blocks = file.pictureList();
  if (!blocks.isEmpty()) return blocks.front()->data();
  if (file.hasXiphComment()) {
    if (auto found = fromXiph(file.xiphComment())) return found;
  }
  if (file.hasID3v2Tag()) return fromId3v2(file.ID3v2Tag());
  return std::nullopt;
}

picture fromMp4(TagLib::MP4::File& file) {
  auto* tag = file.tag();
  if (!tag || !tag->contains("covr")) return std::nullopt;
  auto covers = tag->item("covr").toCoverArtList();
  if (covers.isEmpty()) return std::nullopt;
  return covers.front().data();
}

// Casting the pointer makes a mismatch give null, where casting the reference would throw.
template <class T>
T* as(TagLib::File& file) {
  return dynamic_cast<T*>(&file);
}

}  // namespace

// `opened.file` must not be null, which openTagFile ensures for each result it returns.
std::optional<TagLib::ByteVector> firstPicture(openedTagFile& opened) {
  TagLib::File& file = *opened.file;
  switch (opened.format) {
    case tagFormat::mpeg:
      // TagLib can hand out a tag object even when the file has none, so hasID3v2Tag is asked
      // first.
      if (auto* f = as<TagLib::MPEG::File>(file); f && f->hasID3v2Tag()) {
        return fromId3v2(f->ID3v2Tag());
      }
      return std::nullopt;
    case tagFormat::flac:
      if (auto* f = as<TagLib::FLAC::File>(file)) return fromFlac(*f);
      return std::nullopt;
    case tagFormat::oggVorbis:
    case tagFormat::oggOpus:
    case tagFormat::oggFlac:
      // The three Ogg formats share this base class, whose tag() has a general type; fromXiph
      // accepts the null of a failed cast.
      if (auto* f = as<TagLib::Ogg::File>(file)) {
        return fromXiph(dynamic_cast<TagLib::Ogg::XiphComment*>(f->tag()));
      }
      return std::nullopt;
    case tagFormat::mp4:
      if (auto* f = as<TagLib::MP4::File>(file)) return fromMp4(*f);
      return std::nullopt;
    case tagFormat::wav:
      if (auto* f = as<TagLib::RIFF::WAV::File>(file); f && f->hasID3v2Tag()) {
        return fromId3v2(f->ID3v2Tag());
      }
      return std::nullopt;
    case tagFormat::aiff:
      if (auto* f = as<TagLib::RIFF::AIFF::File>(file); f && f->hasID3v2Tag()) {
        return fromId3v2(f->tag());
      }
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace quillmere
