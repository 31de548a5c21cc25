/*
 * Implements litehtml's document container on GDI, with GDI+ for images: litehtml lays out in CSS
 * pixels, and every draw call scales by scale_ (dpi/96) into device pixels. Each font handle given
 * to litehtml is a Font holding a primary face and an optional CJK fallback face, and text is cut
 * into runs by which face has the glyphs. Images, stylesheets and imports come through hooks_.load
 * and are resolved by ResolveUrl; decoded images are cached per URL. A stack of clip boxes from
 * set_clip is applied inside every draw. SetDpi rebuilds each live font in place and queues the
 * old handles until DropReplacedFaces.
 */
#include "gdi_container.h"

#include <objidl.h>
#include <shlwapi.h>

#include <gdiplus.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ui_engine {

namespace {

// The face that draws what the page's own face lacks: Wine and Windows both
// know one of these when CJK text is to be shown.
const wchar_t* const kFallbackFaces[] = {L"WenQuanYi Micro Hei", L"Microsoft YaHei", L"MS Gothic",
                                         L"Malgun Gothic", L"SimSun"};

// Returning 0 stops the enumeration at the first match; the LPARAM carries the caller's bool.
int CALLBACK FaceExists(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
  *reinterpret_cast<bool*>(found) = true;
  return 0;
}

bool HaveFace(HDC dc, const std::wstring& face) {
  // A name of LF_FACESIZE characters or more cannot fit lfFaceName, so it is refused rather than
  // truncated into some other face's name; an empty name is refused too.
  if (face.empty() || face.size() >= LF_FACESIZE) return false;
  LOGFONTW lf{};
  lf.lfCharSet = DEFAULT_CHARSET;
  wcsncpy(lf.lfFaceName, face.c_str(), LF_FACESIZE - 1);
  bool found = false;
  EnumFontFamiliesExW(dc, &lf, FaceExists, reinterpret_cast<LPARAM>(&found), 0);
  return found;
}

// Strips spaces, tabs and quote marks from both ends, so ' "Segoe UI" ' becomes Segoe UI; input
// made only of those characters gives an empty string.
std::wstring Trim(const std::wstring& s) {
  size_t b = s.find_first_not_of(L" \t\"'");
  if (b == std::wstring::npos) return L"";
  size_t e = s.find_last_not_of(L" \t\"'");
  return s.substr(b, e - b + 1);
}

// The first face of a CSS font-family list that is installed.
std::wstring PickFace(HDC dc, const std::string& families) {
  std::wstring list = Widen(families);
  size_t start = 0;
  // Using <= lets a trailing comma produce one more, empty entry, which HaveFace rejects. For
  // "Arial, sans-serif" on a machine without Arial, the second entry trims to sans-serif, is
  // mapped to Tahoma and is checked.
  while (start <= list.size()) {
    size_t comma = list.find(L',', start);
    std::wstring face = Trim(list.substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start));
    if (face == L"sans-serif" || face == L"system-ui") face = L"Tahoma";
    else if (face == L"serif") face = L"Times New Roman";
    else if (face == L"monospace") face = L"Courier New";
    if (HaveFace(dc, face)) return face;
    if (comma == std::wstring::npos) break;
    start = comma + 1;
  }
  // When no listed face is installed, Tahoma is returned without checking it.
  return L"Tahoma";
}

HFONT MakeFont(const std::wstring& face, int size, int weight, bool italic, unsigned decoration) {
  LOGFONTW lf{};
  // A negative height asks GDI for the character (em) height in pixels; size is already in device
  // pixels here.
  lf.lfHeight = -size;
  lf.lfWeight = weight;
  lf.lfItalic = italic;
  lf.lfUnderline = (decoration & litehtml::font_decoration_underline) != 0;
  lf.lfStrikeOut = (decoration & litehtml::font_decoration_linethrough) != 0;
  lf.lfCharSet = DEFAULT_CHARSET;
  lf.lfQuality = ANTIALIASED_QUALITY;
  wcsncpy(lf.lfFaceName, face.c_str(), LF_FACESIZE - 1);
  return CreateFontIndirectW(&lf);
}

COLORREF Rgb(const litehtml::web_color& c) { return RGB(c.red, c.green, c.blue); }

}  // namespace

std::wstring Widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  // The first call only sizes the output and the second fills it.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Tests single UTF-16 units, so surrogate halves never match, and ideographs outside the BMP stay
// inside words.
bool IsBreakAnywhere(wchar_t c) {
  return (c >= 0x2E80 && c <= 0x2FFF)     // CJK radicals
         || (c >= 0x3000 && c <= 0x30FF)  // CJK punctuation, hiragana, katakana
         || (c >= 0x3100 && c <= 0x31FF)  // bopomofo, Hangul compatibility jamo, katakana extension
         || (c >= 0x3400 && c <= 0x4DBF)  // CJK extension A
         || (c >= 0x4E00 && c <= 0x9FFF)  // CJK unified ideographs
         || (c >= 0xAC00 && c <= 0xD7AF)  // Hangul syllables
         || (c >= 0xF900 && c <= 0xFAFF)  // CJK compatibility ideographs
         || (c >= 0xFF00 && c <= 0xFFEF);  // full-width and half-width forms
}

// Returns runs of consecutive characters, each flagged whether it must be drawn with the fallback
// face. With a primary face that lacks あ, "Aあb" gives ("A", false), ("あ", true), ("b", false). A
// character counts as missing only when the glyph lookup succeeded, marked it 0xFFFF, is above a
// space and a fallback face exists; otherwise the whole text is one primary run.
std::vector<std::pair<std::wstring, bool>> SplitByGlyphs(HDC dc, const Font& font, const std::wstring& text) {
  std::vector<std::pair<std::wstring, bool>> runs;
  if (text.empty()) return runs;
  std::vector<WORD> glyphs(text.size());
  HGDIOBJ old = SelectObject(dc, font.primary);
  DWORD got = GetGlyphIndicesW(dc, text.c_str(), static_cast<int>(text.size()), glyphs.data(),
                               GGI_MARK_NONEXISTING_GLYPHS);
  SelectObject(dc, old);
  for (size_t i = 0; i < text.size(); ++i) {
    bool missing = got != GDI_ERROR && glyphs[i] == 0xFFFF && text[i] > L' ' && font.fallback;
    // A surrogate pair stays with its partner.
    if (i > 0 && text[i] >= 0xDC00 && text[i] <= 0xDFFF) missing = runs.back().second;
    if (runs.empty() || runs.back().second != missing) runs.emplace_back(std::wstring(), missing);
    runs.back().first.push_back(text[i]);
  }
  return runs;
}

// A DC compatible with the screen, used for font checks, metrics and measuring without any window.
GdiContainer::GdiContainer(Hooks hooks) : hooks_(std::move(hooks)) {
  measure_dc_ = CreateCompatibleDC(nullptr);
}

// Fonts still in fonts_ are not freed here; they are freed only through delete_font.
GdiContainer::~GdiContainer() {
  if (measure_dc_) DeleteDC(measure_dc_);
  DropReplacedFaces();
  for (auto& [url, bmp] : images_)
    if (bmp) Gdiplus::DllExports::GdipDisposeImage(static_cast<Gdiplus::GpImage*>(bmp));
}

namespace {

// GDI+ decodes the page's images (PNG, JPEG, GIF, BMP, ICO); started once.
bool ImagesReady() {
  // A function-local static runs the startup once; a failed startup is remembered, and every later
  // call returns false.
  static bool ready = [] {
    Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    return Gdiplus::GdiplusStartup(&token, &input, nullptr) == Gdiplus::Ok;
  }();
  return ready;
}

}  // namespace

// Returns the cached GDI+ bitmap for the resolved URL, or null.
void* GdiContainer::Image(const litehtml::tchar_t* src, const litehtml::tchar_t* baseurl) {
  if (!src || !*src) return nullptr;
  std::string url = ResolveUrl(src, baseurl ? baseurl : "");
  auto it = images_.find(url);
  if (it != images_.end()) return it->second;
  // The slot is created before loading, so a URL that fails to load or decode stays cached as null
  // and is not fetched again.
  void*& slot = images_[url];
  std::string data;
  if (!ImagesReady() || !hooks_.load || !hooks_.load(url, data) || data.empty()) return nullptr;
  IStream* stream = SHCreateMemStream(reinterpret_cast<const BYTE*>(data.data()), static_cast<UINT>(data.size()));
  if (!stream) return nullptr;
  Gdiplus::GpBitmap* bmp = nullptr;
  // slot is set only on success; the stream is released either way.
  if (Gdiplus::DllExports::GdipCreateBitmapFromStream(stream, &bmp) == Gdiplus::Ok) slot = bmp;
  stream->Release();
  return slot;
}

void GdiContainer::load_image(const litehtml::tchar_t* src, const litehtml::tchar_t* baseurl, bool) {
  Image(src, baseurl);
}

// A missing or undecodable image reports 0×0; one image pixel counts as one CSS pixel.
void GdiContainer::get_image_size(const litehtml::tchar_t* src, const litehtml::tchar_t* baseurl, litehtml::size& sz) {
  sz.width = 0;
  sz.height = 0;
  if (auto* img = static_cast<Gdiplus::GpImage*>(Image(src, baseurl))) {
    UINT w = 0, h = 0;
    Gdiplus::DllExports::GdipGetImageWidth(img, &w);
    Gdiplus::DllExports::GdipGetImageHeight(img, &h);
    sz.width = static_cast<int>(w);
    sz.height = static_cast<int>(h);
  }
}

// The image is tiled along each repeating axis, otherwise drawn once at its position, all inside
// the clip stack and the background's clip box.
void GdiContainer::DrawImage(HDC dc, const litehtml::background_paint& bg) {
  auto* img = static_cast<Gdiplus::GpImage*>(Image(bg.image.c_str(), bg.baseurl.c_str()));
  if (!img || bg.image_size.width <= 0 || bg.image_size.height <= 0) return;
  // SaveDC/RestoreDC undo the clip changes made for this draw.
  int saved = SaveDC(dc);
  ApplyClip(dc);
  const RECT clip = DeviceRect(bg.clip_box);
  IntersectClipRect(dc, clip.left, clip.top, clip.right, clip.bottom);
  Gdiplus::GpGraphics* g = nullptr;
  if (Gdiplus::DllExports::GdipCreateFromHDC(dc, &g) == Gdiplus::Ok) {
    Gdiplus::DllExports::GdipSetInterpolationMode(g, Gdiplus::InterpolationModeHighQualityBicubic);
    // One image pixel is one CSS pixel.
    int w = std::max(1, ToDevice(bg.image_size.width)), h = std::max(1, ToDevice(bg.image_size.height));
    bool rx = bg.repeat == litehtml::background_repeat_repeat || bg.repeat == litehtml::background_repeat_repeat_x;
    bool ry = bg.repeat == litehtml::background_repeat_repeat || bg.repeat == litehtml::background_repeat_repeat_y;
    int x0 = ToDevice(bg.position_x), y0 = ToDevice(bg.position_y);
    // Steps the start back to at or before the clip edge: with a tile width of 20 and x0 = 35, x0
    // goes 35, 15, -5, so tiles from -5 cover the whole clip.
    if (rx) while (x0 > clip.left) x0 -= w;
    if (ry) while (y0 > clip.top) y0 -= h;
    // The x == x0 / y == y0 terms make a non-repeating axis draw exactly one tile.
    for (int y = y0; y == y0 || (ry && y < clip.bottom); y += h)
      for (int x = x0; x == x0 || (rx && x < clip.right); x += w)
        Gdiplus::DllExports::GdipDrawImageRectI(g, img, x, y, w, h);
    Gdiplus::DllExports::GdipDeleteGraphics(g);
  }
  RestoreDC(dc, saved);
}

std::string GdiContainer::ResolveUrl(const std::string& src, const std::string& base) const {
  if (src.find("://") != std::string::npos || src.rfind("res:", 0) == 0 || src.rfind("file:", 0) == 0) return src;
  std::string b = base.empty() ? base_url_ : base;
  if (!src.empty() && src[0] == '/') {
    size_t scheme = b.find("://");
    // Without a scheme, root is 0 and a leading-slash src is returned as is; with a scheme but no
    // slash after the host, the whole base is kept.
    size_t root = scheme == std::string::npos ? 0 : b.find('/', scheme + 3);
    return (root == std::string::npos ? b : b.substr(0, root)) + src;
  }
  size_t slash = b.find_last_of("/\\");
  std::string dir = slash == std::string::npos ? std::string() : b.substr(0, slash + 1);
  std::string joined = dir + src;
  // Fold "./" and "dir/../" so archive paths stay plain.
  size_t pos;
  while ((pos = joined.find("/./")) != std::string::npos) joined.erase(pos, 2);
  while ((pos = joined.find("/../")) != std::string::npos) {
    size_t prev = joined.rfind('/', pos == 0 ? 0 : pos - 1);
    // Folding stops when no earlier slash exists, when that slash is part of the scheme's //, so
    // .. never climbs past the host, or when the segment before is empty.
    if (prev == std::string::npos || joined.compare(prev, 3, "//") == 0 || prev + 1 == pos) break;
    joined.erase(prev, pos + 3 - prev);
  }
  return joined;
}

// The handle given to litehtml is the Font pointer itself; keeping it in fonts_ lets SetDpi
// rebuild the faces without changing the handle.
litehtml::uint_ptr GdiContainer::create_font(const litehtml::tchar_t* faceName, int size, int weight,
                                             litehtml::font_style italic, unsigned int decoration,
                                             litehtml::font_metrics* fm) {
  auto* font = new Font();
  font->face = PickFace(measure_dc_, faceName ? faceName : "");
  font->size = size;
  font->weight = weight;
  font->italic = italic == litehtml::fontStyleItalic;
  font->decoration = decoration;
  MakeFaces(*font);
  fonts_.insert(font);
  if (fm) {
    // litehtml lays out in CSS pixels.
    fm->ascent = ToCss(font->ascent);
    fm->height = ToCss(font->height);
    fm->descent = fm->height - fm->ascent;
    fm->x_height = fm->height / 2;
    fm->draw_spaces = font->italic || decoration != 0;
  }
  return reinterpret_cast<litehtml::uint_ptr>(font);
}

// At 120 dpi, a 12 px font becomes a 15 px face, at least 1. The fallback is the first installed
// face in kFallbackFaces; with none, it stays null and SplitByGlyphs never marks a character
// missing. Ascent and height come from the primary face only.
void GdiContainer::MakeFaces(Font& font) {
  const int size = std::max(1, ToDevice(font.size));
  font.primary = MakeFont(font.face, size, font.weight, font.italic, font.decoration);
  font.fallback = nullptr;
  for (const wchar_t* fb : kFallbackFaces) {
    if (HaveFace(measure_dc_, fb)) {
      font.fallback = MakeFont(fb, size, font.weight, font.italic, font.decoration);
      break;
    }
  }
  HGDIOBJ old = SelectObject(measure_dc_, font.primary);
  TEXTMETRICW tm{};
  GetTextMetricsW(measure_dc_, &tm);
  SelectObject(measure_dc_, old);
  font.ascent = tm.tmAscent;
  font.height = tm.tmHeight;
}

// Removed from fonts_ first, so a later SetDpi cannot rebuild a freed Font.
void GdiContainer::delete_font(litehtml::uint_ptr hFont) {
  auto* font = reinterpret_cast<Font*>(hFont);
  if (!font) return;
  fonts_.erase(font);
  if (font->primary) DeleteObject(font->primary);
  if (font->fallback) DeleteObject(font->fallback);
  delete font;
}

void GdiContainer::SetDpi(int dpi) {
  // Non-positive or unchanged DPI is ignored, so fonts are not rebuilt needlessly.
  if (dpi <= 0 || dpi == dpi_) return;
  dpi_ = dpi;
  scale_ = dpi / 96.0;
  for (Font* font : fonts_) {
    // The old handles are queued in replaced_faces_ rather than deleted here; they are freed by
    // DropReplacedFaces or the destructor.
    if (font->primary) replaced_faces_.push_back(font->primary);
    if (font->fallback) replaced_faces_.push_back(font->fallback);
    MakeFaces(*font);
  }
}

void GdiContainer::DropReplacedFaces() {
  for (HFONT f : replaced_faces_) DeleteObject(f);
  replaced_faces_.clear();
}

// Rounds to nearest: 7 CSS px at scale 1.25 is 8.75, which rounds to 9.
int GdiContainer::ToDevice(int css) const { return static_cast<int>(std::lround(css * scale_)); }

int GdiContainer::ToCss(int device) const { return static_cast<int>(std::lround(device / scale_)); }

RECT GdiContainer::DeviceRect(const litehtml::position& box) const {
  return RECT{ToDevice(box.left()), ToDevice(box.top()), ToDevice(box.right()), ToDevice(box.bottom())};
}

// Lines stay sharp: a border is a whole number of device pixels, never
// thinner than one (as browsers draw them at fractional scales).
int GdiContainer::BorderWidth(int css) const {
  // Floors, with a small epsilon against floating error, and never goes below one device pixel: 1
  // CSS px at 1.5 gives 1, and 2 at 1.25 gives 2. Zero or negative widths give no border.
  if (css <= 0) return 0;
  return std::max(1, static_cast<int>(std::floor(css * scale_ + 1e-6)));
}

// Each run is measured with its own face, the device widths are summed, and the total is converted
// to CSS pixels.
int GdiContainer::text_width(const litehtml::tchar_t* text, litehtml::uint_ptr hFont) {
  auto* font = reinterpret_cast<Font*>(hFont);
  if (!font || !text) return 0;
  int width = 0;
  for (const auto& [run, fallback] : SplitByGlyphs(measure_dc_, *font, Widen(text))) {
    HGDIOBJ old = SelectObject(measure_dc_, fallback ? font->fallback : font->primary);
    SIZE sz{};
    GetTextExtentPoint32W(measure_dc_, run.c_str(), static_cast<int>(run.size()), &sz);
    SelectObject(measure_dc_, old);
    width += sz.cx;
  }
  // Rounded up: a word drawn at the scale never runs into the next one.
  return static_cast<int>(std::ceil(width / scale_ - 1e-6));
}

// Every pushed clip narrows the DC in turn, so nested boxes intersect; corner radii are not
// applied.
void GdiContainer::ApplyClip(HDC dc) const {
  for (const auto& c : clips_) {
    const RECT r = DeviceRect(c);
    IntersectClipRect(dc, r.left, r.top, r.right, r.bottom);
  }
}

void GdiContainer::draw_text(litehtml::uint_ptr hdc, const litehtml::tchar_t* text, litehtml::uint_ptr hFont,
                             litehtml::web_color color, const litehtml::position& pos) {
  auto* font = reinterpret_cast<Font*>(hFont);
  HDC dc = reinterpret_cast<HDC>(hdc);
  // Rgb drops alpha, so any alpha above zero draws fully opaque.
  if (!font || !text || color.alpha == 0) return;
  int saved = SaveDC(dc);
  ApplyClip(dc);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, Rgb(color));
  SetTextAlign(dc, TA_BASELINE | TA_LEFT);
  // The baseline is the scaled top of the line box plus the face's own ascent.
  int x = ToDevice(pos.x);
  // font->ascent is already in device pixels, so it is added after scaling the top.
  const int baseline = ToDevice(pos.y) + font->ascent;
  for (const auto& [run, fallback] : SplitByGlyphs(dc, *font, Widen(text))) {
    // Faces are swapped without restoring each one; RestoreDC at the end puts the DC's own font
    // back.
    SelectObject(dc, fallback ? font->fallback : font->primary);
    TextOutW(dc, x, baseline, run.c_str(), static_cast<int>(run.size()));
    SIZE sz{};
    GetTextExtentPoint32W(dc, run.c_str(), static_cast<int>(run.size()), &sz);
    x += sz.cx;
  }
  RestoreDC(dc, saved);
}

// A fixed 96/72 ratio, because litehtml works in CSS pixels: 12 pt gives 16 px at any DPI.
int GdiContainer::pt_to_px(int pt) const { return MulDiv(pt, 96, 72); }

void GdiContainer::draw_list_marker(litehtml::uint_ptr hdc, const litehtml::list_marker& marker) {
  HDC dc = reinterpret_cast<HDC>(hdc);
  int saved = SaveDC(dc);
  ApplyClip(dc);
  HBRUSH brush = CreateSolidBrush(Rgb(marker.color));
  SelectObject(dc, brush);
  SelectObject(dc, GetStockObject(NULL_PEN));
  const RECT p = DeviceRect(marker.pos);
  // Square markers become rectangles and every other type an ellipse; the +1 widens the shape
  // because, with a null pen, GDI fills one pixel short of the right and bottom edges.
  if (marker.marker_type == litehtml::list_style_type_square)
    Rectangle(dc, p.left, p.top, p.right + 1, p.bottom + 1);
  else
    Ellipse(dc, p.left, p.top, p.right + 1, p.bottom + 1);
  RestoreDC(dc, saved);
  // The brush is deleted only after RestoreDC has deselected it.
  DeleteObject(brush);
}

namespace {

// A region for a box with (uniform enough) rounded corners, in device pixels.
HRGN BoxRegion(const RECT& box, const litehtml::border_radiuses& r, double scale) {
  // Uses the largest radius for all four corners: radii 4 and 8 at scale 1.25 give rx = 10, passed
  // as a 20-pixel ellipse.
  int rx = static_cast<int>(std::lround(std::max({r.top_left_x, r.top_right_x, r.bottom_left_x, r.bottom_right_x}) * scale));
  int ry = static_cast<int>(std::lround(std::max({r.top_left_y, r.top_right_y, r.bottom_left_y, r.bottom_right_y}) * scale));
  if (rx <= 0 || ry <= 0) return CreateRectRgn(box.left, box.top, box.right, box.bottom);
  return CreateRoundRectRgn(box.left, box.top, box.right + 1, box.bottom + 1, rx * 2, ry * 2);
}

}  // namespace

void GdiContainer::draw_background(litehtml::uint_ptr hdc, const litehtml::background_paint& bg) {
  HDC dc = reinterpret_cast<HDC>(hdc);
  // A transparent colour skips the fill, but the background image is still drawn.
  if (bg.color.alpha == 0) {
    if (!bg.image.empty()) DrawImage(dc, bg);
    return;
  }
  int saved = SaveDC(dc);
  ApplyClip(dc);
  const RECT clip = DeviceRect(bg.clip_box);
  IntersectClipRect(dc, clip.left, clip.top, clip.right, clip.bottom);
  // The colour fills the border box, rounded when it has radii and cut by the clip box.
  HRGN shape = BoxRegion(DeviceRect(bg.border_box), bg.border_radius, scale_);
  HBRUSH brush = CreateSolidBrush(Rgb(bg.color));
  FillRgn(dc, shape, brush);
  DeleteObject(brush);
  DeleteObject(shape);
  RestoreDC(dc, saved);
  // The image is drawn after RestoreDC, on top of the colour, and DrawImage applies the clips
  // again itself.
  if (!bg.image.empty()) DrawImage(dc, bg);
}

void GdiContainer::draw_borders(litehtml::uint_ptr hdc, const litehtml::borders& css, const litehtml::position& css_pos,
                                bool) {
  HDC dc = reinterpret_cast<HDC>(hdc);
  // Everything below is device pixels.
  litehtml::borders b = css;
  // Widths become whole device pixels via BorderWidth, while radii below are only scaled.
  b.left.width = BorderWidth(css.left.width);
  b.right.width = BorderWidth(css.right.width);
  b.top.width = BorderWidth(css.top.width);
  b.bottom.width = BorderWidth(css.bottom.width);
  const RECT box = DeviceRect(css_pos);
  const litehtml::position pos(box.left, box.top, box.right - box.left, box.bottom - box.top);
  int saved = SaveDC(dc);
  ApplyClip(dc);
  auto visible = [](const litehtml::border& side) {
    return side.width > 0 && side.style != litehtml::border_style_none &&
           side.style != litehtml::border_style_hidden && side.color.alpha != 0;
  };
  litehtml::border_radiuses r = css.radius;
  for (int* v : {&r.top_left_x, &r.top_left_y, &r.top_right_x, &r.top_right_y, &r.bottom_left_x, &r.bottom_left_y,
                 &r.bottom_right_x, &r.bottom_right_y})
    *v = ToDevice(*v);
  // Only the horizontal radii decide whether the box counts as rounded.
  bool rounded = r.top_left_x || r.top_right_x || r.bottom_left_x || r.bottom_right_x;
  // A rounded box whose top side is invisible falls through to the straight-side drawing.
  if (rounded && visible(b.top)) {
    // One outline in the top border's colour: rounded boxes are drawn uniform.
    HRGN outer = BoxRegion(box, r, 1.0);
    litehtml::position inner_pos(pos.x + b.left.width, pos.y + b.top.width,
                                 pos.width - b.left.width - b.right.width, pos.height - b.top.width - b.bottom.width);
    litehtml::border_radiuses ir = r;
    // Each inner radius shrinks by the adjacent width, never below zero: a 6 px top-left radius
    // with a 2 px left border gives 4.
    ir.top_left_x = std::max(0, r.top_left_x - b.left.width);
    ir.top_left_y = std::max(0, r.top_left_y - b.top.width);
    ir.top_right_x = std::max(0, r.top_right_x - b.right.width);
    ir.top_right_y = std::max(0, r.top_right_y - b.top.width);
    ir.bottom_left_x = std::max(0, r.bottom_left_x - b.left.width);
    ir.bottom_left_y = std::max(0, r.bottom_left_y - b.bottom.width);
    ir.bottom_right_x = std::max(0, r.bottom_right_x - b.right.width);
    ir.bottom_right_y = std::max(0, r.bottom_right_y - b.bottom.width);
    HRGN inner = BoxRegion(RECT{inner_pos.left(), inner_pos.top(), inner_pos.right(), inner_pos.bottom()}, ir, 1.0);
    // The ring left after cutting the inner shape from the outer one is the border.
    CombineRgn(outer, outer, inner, RGN_DIFF);
    HBRUSH brush = CreateSolidBrush(Rgb(b.top.color));
    FillRgn(dc, outer, brush);
    DeleteObject(brush);
    DeleteObject(inner);
    DeleteObject(outer);
  } else {
    auto fill = [&](const litehtml::border& side, int l, int t, int rr, int bb) {
      if (!visible(side)) return;
      RECT rc{l, t, rr, bb};
      HBRUSH brush = CreateSolidBrush(Rgb(side.color));
      FillRect(dc, &rc, brush);
      DeleteObject(brush);
    };
    // Top and bottom span the full width and left and right the full height, so corners are
    // painted twice and the side filled later covers them.
    fill(b.top, pos.left(), pos.top(), pos.right(), pos.top() + b.top.width);
    fill(b.bottom, pos.left(), pos.bottom() - b.bottom.width, pos.right(), pos.bottom());
    fill(b.left, pos.left(), pos.top(), pos.left() + b.left.width, pos.bottom());
    fill(b.right, pos.right() - b.right.width, pos.top(), pos.right(), pos.bottom());
  }
  RestoreDC(dc, saved);
}

void GdiContainer::set_caption(const litehtml::tchar_t* caption) {
  if (hooks_.set_caption && caption) hooks_.set_caption(Widen(caption));
}

// Resolved against the current base, so a relative base href works.
void GdiContainer::set_base_url(const litehtml::tchar_t* base_url) {
  if (base_url && *base_url) base_url_ = ResolveUrl(base_url, base_url_);
}

void GdiContainer::link(const std::shared_ptr<litehtml::document>& doc, const litehtml::element::ptr& el) {
  const char* rel = el->get_attr("rel");
  const char* href = el->get_attr("href");
  // Only rel exactly "stylesheet" with an href is loaded; a failed load adds nothing.
  if (!rel || !href || strcmp(rel, "stylesheet") != 0 || !hooks_.load) return;
  std::string url = ResolveUrl(href, base_url_);
  std::string css;
  if (hooks_.load(url, css)) doc->add_stylesheet(css.c_str(), url.c_str(), el->get_attr("media"));
}

void GdiContainer::set_cursor(const litehtml::tchar_t* cursor) {
  // Only "pointer" maps to the hand cursor; every other value gives the arrow.
  if (hooks_.set_cursor) hooks_.set_cursor(cursor && strcmp(cursor, "pointer") == 0 ? IDC_HAND : IDC_ARROW);
}

void GdiContainer::transform_text(litehtml::tstring& text, litehtml::text_transform tt) {
  std::wstring w = Widen(text);
  if (w.empty()) return;
  if (tt == litehtml::text_transform_uppercase) CharUpperBuffW(w.data(), static_cast<DWORD>(w.size()));
  else if (tt == litehtml::text_transform_lowercase) CharLowerBuffW(w.data(), static_cast<DWORD>(w.size()));
  else if (tt == litehtml::text_transform_capitalize) CharUpperBuffW(w.data(), 1);
  text = Narrow(w);
}

void GdiContainer::import_css(litehtml::tstring& text, const litehtml::tstring& url, litehtml::tstring& baseurl) {
  std::string full = ResolveUrl(url, baseurl);
  std::string data;
  // On success both text and baseurl are replaced, so imports inside the imported sheet resolve
  // against its own URL; on failure both stay as they were.
  if (hooks_.load && hooks_.load(full, data)) {
    text = data;
    baseurl = full;
  }
}

void GdiContainer::set_clip(const litehtml::position& pos, const litehtml::border_radiuses&, bool, bool) {
  // The radii and flags are dropped; only the box joins the stack that ApplyClip intersects.
  clips_.push_back(pos);
}

void GdiContainer::del_clip() {
  // Popping an empty stack is tolerated.
  if (!clips_.empty()) clips_.pop_back();
}

void GdiContainer::get_client_rect(litehtml::position& client) const {
  // The hook reports device pixels, with 800×600 when no hook is set; litehtml gets the size in
  // CSS pixels.
  litehtml::position device = hooks_.client_rect ? hooks_.client_rect() : litehtml::position(0, 0, 800, 600);
  client = litehtml::position(0, 0, ToCss(device.width), ToCss(device.height));
}

std::shared_ptr<litehtml::element> GdiContainer::create_element(const litehtml::tchar_t* tag_name,
                                                                const litehtml::string_map& attributes,
                                                                const std::shared_ptr<litehtml::document>& doc) {
  // Only script tags get a custom element, announced through script_created; other tags return
  // null, leaving creation to litehtml.
  if (tag_name && strcmp(tag_name, "script") == 0) {
    auto el = std::make_shared<ScriptElement>(doc, attributes);
    if (hooks_.script_created) hooks_.script_created(el);
    return el;
  }
  return nullptr;
}

void GdiContainer::get_media_features(litehtml::media_features& media) const {
  litehtml::position client;
  get_client_rect(client);
  media.type = litehtml::media_type_screen;
  // Widths and heights are in CSS pixels, while resolution reports the raw DPI.
  media.width = client.width;
  media.height = client.height;
  media.device_width = ToCss(GetSystemMetrics(SM_CXSCREEN));
  media.device_height = ToCss(GetSystemMetrics(SM_CYSCREEN));
  media.color = 8;
  media.monochrome = 0;
  media.color_index = 256;
  media.resolution = dpi_;
}

void GdiContainer::get_language(litehtml::tstring& language, litehtml::tstring& culture) const {
  language = "en";
  culture = "";
}

void GdiContainer::split_text(const char* text, const std::function<void(const litehtml::tchar_t*)>& on_word,
                              const std::function<void(const litehtml::tchar_t*)>& on_space) {
  // For "ab 中文c": word "ab", space " ", word "中", word "文", then word "c" from the final flush.
  // Each whitespace character is reported as its own space.
  std::wstring in = Widen(text ? text : "");
  std::wstring word;
  auto flush = [&] {
    if (!word.empty()) on_word(Narrow(word).c_str());
    word.clear();
  };
  for (size_t i = 0; i < in.size(); ++i) {
    wchar_t c = in[i];
    if (c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == L'\f') {
      flush();
      on_space(Narrow(std::wstring(1, c)).c_str());
    } else if (IsBreakAnywhere(c)) {
      // A line may break before and after each of these characters.
      flush();
      on_word(Narrow(std::wstring(1, c)).c_str());
    } else {
      word.push_back(c);
    }
  }
  flush();
}

}  // namespace ui_engine
