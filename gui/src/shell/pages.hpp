// The registration of every page of the central panel (the table is shell/page_registry.hpp).
#pragma once

namespace kavri::gui {

class App;

// Fills app.pages, once, when the App is made.
void register_pages(App& app);

}  // namespace kavri::gui
