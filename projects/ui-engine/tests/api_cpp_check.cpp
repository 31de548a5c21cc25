// Every SDK header compiles on its own and the classes instantiate.
#include <sciter/sciter.hpp>

namespace {
class probe_window : public sciter::window {
 public:
  probe_window() : sciter::window(SW_MAIN) {}
};
}  // namespace

void quorra_sciter_api_cpp_check() {
  sciter::om::hasset<probe_window> w(new probe_window());
  w->setup_callback();
  sciter::value v = sciter::value::make_map();
  v.set_item(L"k", sciter::value(1));
}
