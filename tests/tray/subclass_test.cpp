/*
 * Checks how hooks stacked on one QObject share its events: the newest hook sees an event first,
 * then the older ones, then the window's own handling. Windows and hooks append to one log string,
 * so its text tells both who saw a probe and in which order. The table plays hook and unhook steps
 * and also checks which hook the map holds as the newest. Two further tests cover a window
 * destroyed while hooked and a hook moved to another window.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "TrayTestSupport.h"
#include "tray/CSubclassWnd.h"

namespace {

// Reserved from Qt at run time, so none of Qt's own events can be mistaken for a probe and reach
// the log.
const QEvent::Type kProbe = static_cast<QEvent::Type>(QEvent::registerEventType());

// A window that notes the probes reaching its own handling.
class Window : public QObject {
 public:
  explicit Window(std::string& log) : m_log(log) {}

 protected:
  bool event(QEvent* event) override {
    if (event->type() == kProbe) {
      m_log += "window";
      return true;
    }
    return QObject::event(event);
  }

 private:
  // Only a reference, so each test declares its log before the windows and hooks that write to it.
  std::string& m_log;
};

// A hook that notes the probes it sees and passes them on, or keeps them.
class NamedHook : public CSubclassWnd {
 public:
  NamedHook(std::string name, std::string& log) : m_name(std::move(name)), m_log(log) {}
  // When true, the probe stops at this hook: neither older hooks nor the window see it.
  bool keep = false;

  bool WindowProc(QEvent* event) override {
    if (event->type() == kProbe) {
      m_log += m_name + ",";
      if (keep) return true;
    }
    // The base class passes the event on down the chain; returning without this call is what keeps
    // it.
    return CSubclassWnd::WindowProc(event);
  }

 private:
  std::string m_name;
  std::string& m_log;
};

// Runs steps like "+A +B -A !B" (hook, unhook, make keep) on one window, then sends a probe.
struct ChainCase {
  const char* name;
  const char* steps;
  const char* seen;    // who saw the probe, newest hook first
  const char* newest;  // the map's entry for the window ("" for none)
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.steps; }

class SubclassChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(SubclassChain, KeepsItsRules) {
  std::string log;
  Window window(log);
  // Declared after window, so the hooks are destroyed first, while the window they may still be
  // hooked to exists.
  std::map<std::string, std::unique_ptr<NamedHook>> hooks;
  std::istringstream steps(GetParam().steps);
  for (std::string step; steps >> step;) {
    // The first mention of a name creates its hook, and later steps reuse it. "+A -A +A" therefore
    // hooks the same object twice, not two objects.
    auto& hook = hooks[step.substr(1)];
    if (!hook) hook = std::make_unique<NamedHook>(step.substr(1), log);
    if (step[0] == '+') hook->Hook(&window);
    if (step[0] == '-') hook->Hook(nullptr);
    if (step[0] == '!') hook->keep = true;
  }
  QEvent probe(kProbe);
  QCoreApplication::sendEvent(&window, &probe);
  EXPECT_EQ(log, GetParam().seen);
  CSubclassWnd* newest = CSubclassWndMap::Get().Lookup(&window);
  // Stays empty when the map has no entry, which is what rows with "" expect.
  std::string newestName;
  for (auto& [name, hook] : hooks) {
    if (hook.get() == newest) newestName = name;
  }
  EXPECT_EQ(newestName, GetParam().newest);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SubclassChain,
    ::testing::Values(ChainCase{"NoHook", "", "window", ""},
                      ChainCase{"OneHook", "+A", "A,window", "A"},
                      ChainCase{"NewestFirst", "+A +B", "B,A,window", "B"},
                      ChainCase{"OlderGoesNewerWorks", "+A +B -A", "B,window", "B"},
                      ChainCase{"NewerGoesEntryMovesToOlder", "+A +B -B", "A,window", "A"},
                      ChainCase{"LastGoesWindowHasItsOwnBack", "+A +B -B -A", "window", ""},
                      ChainCase{"OutOfTheMiddle", "+A +B +C -B", "C,A,window", "C"},
                      ChainCase{"AHookKeepsTheEvent", "+A +B !B", "B,", "B"},
                      ChainCase{"HookedAgain", "+A -A +A", "A,window", "A"}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

TEST(SubclassWnd, ADestroyedWindowUnhooksEveryHookFirst) {
  std::string log;
  auto* window = new Window(log);
  NamedHook a("A", log);
  NamedHook b("B", log);
  a.Hook(window);
  b.Hook(window);
  // Destroyed the way Qt windows usually are; only the address is looked up afterwards.
  const QPointer<QObject> guard(window);
  QObject* gone = window;
  window->deleteLater();
  // No event loop runs here, so the deferred deletion must be delivered by hand. Both hooks
  // outlive the window and have to forget it on their own.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(guard.isNull());
  EXPECT_EQ(a.GetHookedWindow(), nullptr);
  EXPECT_EQ(b.GetHookedWindow(), nullptr);
  EXPECT_EQ(CSubclassWndMap::Get().Lookup(gone), nullptr);
}

TEST(SubclassWnd, HookingAnotherWindowLeavesTheFirst) {
  std::string log;
  Window first(log);
  Window second(log);
  NamedHook a("A", log);
  a.Hook(&first);
  // There is no Hook(nullptr) in between: hooking the second window must release the first by
  // itself. The probe sent to the first then logs "window" without "A,".
  a.Hook(&second);
  EXPECT_EQ(CSubclassWndMap::Get().Lookup(&first), nullptr);
  EXPECT_EQ(CSubclassWndMap::Get().Lookup(&second), &a);
  QEvent probe(kProbe);
  QCoreApplication::sendEvent(&first, &probe);
  EXPECT_EQ(log, "window");
}

}  // namespace
