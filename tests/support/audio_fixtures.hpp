// Audio files for tests, made at test time: one second of a 440 Hz tone encoded by ffmpeg at
// a low bit rate, without any tags, plus a small picture to embed in tags.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace quillmere::test {

enum class toneKind { mp3, m4a, flac, oggVorbis, opus, wav };

std::string_view extensionOf(toneKind kind);  // ".mp3", ".m4a", …

// Writes the tone to `path` in the given container and codec.
testing::AssertionResult makeTone(const std::filesystem::path& path, toneKind kind);

// Bytes that open like a PNG image and hold every byte value, NUL included.
std::string samplePicture();

std::string readBytes(const std::filesystem::path& path);
void writeBytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quillmere::test
