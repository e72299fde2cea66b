// The central panel's router: the firewall line, then one overlay page or the main page with
// its title. Pages that are not built yet show an empty body under their title; each page
// plugs its body in at its place in route_body.
#pragma once

#include <functional>

#include "kavri/window/window.hpp"

namespace kavri::gui {

class App;

// What the router draws for the current navigation state.
enum class RouteBody { Start, Settings, Activity, SpeedTest, Contacts, Cloud, Requests, Send, Receive, Storages };
enum class RouteTitle { None, Common, PageHeader };
struct Route {
  RouteBody body;
  RouteTitle title;
};
Route route_for(const App& app);

// Whether the page header draws only the title this frame: a busy session owned by the
// other of the Send and Receive pages.
bool page_header_title_only(const App& app, bool session_busy);

void central_page_router(App& app, window::Frame& frame, bool session_busy);

// Starts an update check when the update state allows it (later: the update state).
void check_updates_if_idle(App& app);

}  // namespace kavri::gui
