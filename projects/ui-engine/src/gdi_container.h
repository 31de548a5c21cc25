// Drawing and text measuring for litehtml through plain GDI.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <litehtml.h>

namespace ui_engine {

// A font as litehtml sees it: the face the page asked for, plus a face that
// has the glyphs the first one lacks (Wine's GDI does no fallback itself).
// The faces are made at the window's scale; ascent and height are device
// pixels, size is CSS pixels.
struct Font {
  HFONT primary = nullptr;
  HFONT fallback = nullptr;
  int ascent = 0;
  int height = 0;
  int size = 0;
  std::wstring face;
  int weight = 400;
  bool italic = false;
  unsigned decoration = 0;
};

// Splits text into runs that one face can draw: true = fallback face.
std::vector<std::pair<std::wstring, bool>> SplitByGlyphs(HDC dc, const Font& font, const std::wstring& text);

// True for characters between which a line may break without a space
// (CJK ideographs, kana, Hangul, CJK punctuation and full-width forms).
bool IsBreakAnywhere(wchar_t c);

class GdiContainer : public litehtml::document_container {
 public:
  struct Hooks {
    std::function<bool(const std::string& url, std::string& data)> load;  // page resources
    std::function<void(const std::wstring&)> set_caption;
    std::function<void(const litehtml::element::ptr&)> script_created;
    std::function<void(const wchar_t* cursor)> set_cursor;
    std::function<litehtml::position()> client_rect;
  };

  explicit GdiContainer(Hooks hooks);
  virtual ~GdiContainer();

  // Device pixels per CSS pixel: dpi / 96 (1 unless CSS pixels are
  // device-independent). Layout stays in CSS pixels; drawing, text measuring
  // and the fonts' faces follow the scale. A change remakes every font's
  // faces; the replaced ones stay alive until DropReplacedFaces, as native
  // fields may still draw with them.
  void SetDpi(int dpi);
  int dpi() const { return dpi_; }
  double scale() const { return scale_; }
  int ToDevice(int css) const;
  int ToCss(int device) const;
  // A CSS box as device pixels: edges mapped one by one, so that boxes that
  // touch still touch.
  RECT DeviceRect(const litehtml::position& box) const;
  void DropReplacedFaces();

  std::string base_url() const { return base_url_; }
  void SetBaseUrl(const std::string& url) { base_url_ = url; }
  std::string ResolveUrl(const std::string& src, const std::string& base) const;

  litehtml::uint_ptr create_font(const litehtml::tchar_t* faceName, int size, int weight,
                                 litehtml::font_style italic, unsigned int decoration,
                                 litehtml::font_metrics* fm) override;
  void delete_font(litehtml::uint_ptr hFont) override;
  int text_width(const litehtml::tchar_t* text, litehtml::uint_ptr hFont) override;
  void draw_text(litehtml::uint_ptr hdc, const litehtml::tchar_t* text, litehtml::uint_ptr hFont,
                 litehtml::web_color color, const litehtml::position& pos) override;
  int pt_to_px(int pt) const override;
  int get_default_font_size() const override { return 16; }
  const litehtml::tchar_t* get_default_font_name() const override { return "Tahoma"; }
  void draw_list_marker(litehtml::uint_ptr hdc, const litehtml::list_marker& marker) override;
  void load_image(const litehtml::tchar_t* src, const litehtml::tchar_t* baseurl, bool redraw_on_ready) override;
  void get_image_size(const litehtml::tchar_t* src, const litehtml::tchar_t* baseurl, litehtml::size& sz) override;
  void draw_background(litehtml::uint_ptr hdc, const litehtml::background_paint& bg) override;
  void draw_borders(litehtml::uint_ptr hdc, const litehtml::borders& borders,
                    const litehtml::position& draw_pos, bool root) override;
  void set_caption(const litehtml::tchar_t* caption) override;
  void set_base_url(const litehtml::tchar_t* base_url) override;
  void link(const std::shared_ptr<litehtml::document>& doc, const litehtml::element::ptr& el) override;
  void on_anchor_click(const litehtml::tchar_t*, const litehtml::element::ptr&) override {}
  void set_cursor(const litehtml::tchar_t* cursor) override;
  void transform_text(litehtml::tstring& text, litehtml::text_transform tt) override;
  void import_css(litehtml::tstring& text, const litehtml::tstring& url, litehtml::tstring& baseurl) override;
  void set_clip(const litehtml::position& pos, const litehtml::border_radiuses& bdr_radius, bool valid_x,
                bool valid_y) override;
  void del_clip() override;
  void get_client_rect(litehtml::position& client) const override;
  std::shared_ptr<litehtml::element> create_element(const litehtml::tchar_t* tag_name,
                                                    const litehtml::string_map& attributes,
                                                    const std::shared_ptr<litehtml::document>& doc) override;
  void get_media_features(litehtml::media_features& media) const override;
  void get_language(litehtml::tstring& language, litehtml::tstring& culture) const override;
  void split_text(const char* text, const std::function<void(const litehtml::tchar_t*)>& on_word,
                  const std::function<void(const litehtml::tchar_t*)>& on_space) override;

 private:
  void ApplyClip(HDC dc) const;
  void* Image(const litehtml::tchar_t* src, const litehtml::tchar_t* baseurl);  // GpBitmap*, or null
  void DrawImage(HDC dc, const litehtml::background_paint& bg);
  void MakeFaces(Font& font);
  int BorderWidth(int css) const;

  Hooks hooks_;
  std::string base_url_;
  std::vector<litehtml::position> clips_;
  HDC measure_dc_ = nullptr;
  std::map<std::string, void*> images_;  // URL -> GDI+ bitmap (null: could not be had)
  int dpi_ = 96;
  double scale_ = 1.0;
  std::set<Font*> fonts_;             // every font litehtml holds
  std::vector<HFONT> replaced_faces_;
};

// Text of a <script> element and its attributes, kept for the script engine
// (litehtml drops both).
class ScriptElement : public litehtml::element {
 public:
  ScriptElement(const std::shared_ptr<litehtml::document>& doc, const litehtml::string_map& attrs)
      : litehtml::element(doc), attrs_(attrs) {}
  bool appendChild(const ptr& el) override {
    el->get_text(text_);
    return true;
  }
  const litehtml::tchar_t* get_tagName() const override { return "script"; }
  const litehtml::tchar_t* get_attr(const litehtml::tchar_t* name, const litehtml::tchar_t* def = nullptr) const override {
    auto it = attrs_.find(name);
    return it == attrs_.end() ? def : it->second.c_str();
  }
  litehtml::style_display get_display() const override { return litehtml::display_none; }
  const std::string& text() const { return text_; }

 private:
  litehtml::string_map attrs_;
  std::string text_;
};

std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& wide);

}  // namespace ui_engine
