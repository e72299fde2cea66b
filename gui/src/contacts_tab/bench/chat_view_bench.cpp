// Frame cost of the conversation with a long history, in headless frames: the pane with
// 100, 1,000 and 10,000 messages (mixed lengths, some quoted), scrolled to the end, and the
// first frame after a page of older messages arrived (every row measured again).
#include <benchmark/benchmark.h>

#include <imgui.h>

#include <string>

#include <kavri/test_gui/headless.hpp>

#include "contacts_tab/contacts_page.hpp"

namespace {

using namespace kavri::gui;

ChatsState history(int n) {
  ChatsState s;
  s.selected = "bob";
  auto& v = s.views["bob"];
  v.history_loaded = true;
  for (int i = 0; i < n; ++i) {
    std::string body = i % 7 == 0 ? "> earlier words\nA reply that runs on for a while so that it wraps onto a second "
                                    "line inside the bubble, message " + std::to_string(i)
                                  : "message " + std::to_string(i);
    v.messages.push_back({"m" + std::to_string(i), body, i + 1, 1700000000 + i, i % 2 == 0, false, false});
  }
  return s;
}

void draw(ChatsState& s, const std::vector<ContactEntry>& contacts, const ConversationContext& ctx) {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(1000, 800));
  ImGui::Begin("##bench", nullptr, ImGuiWindowFlags_NoDecoration);
  ActionList actions;
  conversation_view(1000, s, contacts, ctx, actions, 1700000000);
  ImGui::End();
}

// The conversation with `n` messages in a headless context, settled over its first frames.
struct Pane {
  explicit Pane(int n) : s(history(n)) {
    ctx.chat_capability = 1;
    gui.settle(frame, 3);
  }
  kavri::test_gui::HeadlessGui gui;
  ChatsState s;
  std::vector<ContactEntry> contacts = {{.tag = "bob", .online = true}};
  ConversationContext ctx;
  const kavri::test_gui::HeadlessGui::Draw frame = [this] { draw(s, contacts, ctx); };
};

void BM_ChatViewFrame(benchmark::State& state) {
  Pane p(static_cast<int>(state.range(0)));
  for (auto _ : state) p.gui.frame(p.frame);
}
BENCHMARK(BM_ChatViewFrame)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_ChatViewRemeasure(benchmark::State& state) {
  Pane p(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    p.s.views["bob"].layout.width = -1;  // as after a page of older messages or a resize
    p.gui.frame(p.frame);
  }
}
BENCHMARK(BM_ChatViewRemeasure)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
