// The pictures the benchmarks export: four kinds that behave differently in the run-length
// encoder, made from fixed seeds so that every run and every machine sees the same pixels.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "host/imaging.h"

enum class PictureKind { Photo, Screenshot, Palette, Document };

inline constexpr PictureKind kPictureKinds[] = {PictureKind::Photo, PictureKind::Screenshot,
                                                PictureKind::Palette, PictureKind::Document};

// About 12 megapixels, an even width so that rows need no pad byte at any depth.
inline constexpr uint32_t kBenchWidth = 4000;
inline constexpr uint32_t kBenchHeight = 3000;

// "photo", "screenshot", "palette", "document".
const char* PictureName(PictureKind kind);

// photo: 24-bit smooth gradients with mild noise, so hardly two neighbouring bytes are equal.
// screenshot: 24-bit windows on a flat desktop, white and grey areas, thin borders and text.
// palette: 8-bit, 256 colours in flat regions of every size, crossed by thin lines.
// document: 1-bit scanned page, black text lines on white with some specks.
Bitmap MakePicture(PictureKind kind, uint32_t width = kBenchWidth, uint32_t height = kBenchHeight);

// Writes the bitmap as binary PNM: 1-bit as PBM (dark palette colours black), 8-bit as PGM when
// its palette is all greys and as PPM otherwise, true colour as PPM. Throws std::runtime_error.
void WritePnm(const Bitmap& bitmap, const std::string& path);
