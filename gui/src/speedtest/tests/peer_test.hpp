// A peer speed test as the session starts one, for the tests of its window: started now, its
// own address written and the peer's given, the places not known yet.
#pragma once

#include <memory>
#include <string>

#include "shell/app.hpp"

namespace kavri::gui {

inline PeerSpeedTest started_peer_test(const std::string& own_ip, const std::string& peer_ip) {
  PeerSpeedTest rec;
  rec.started = SessionClock::now();
  rec.own_ip = std::make_shared<SharedTextCell>();
  rec.own_place = std::make_shared<SharedTextCell>();
  rec.peer_place = std::make_shared<SharedTextCell>();
  write_cell(rec.own_ip, own_ip);
  rec.peer_ip = peer_ip;
  return rec;
}

}  // namespace kavri::gui
