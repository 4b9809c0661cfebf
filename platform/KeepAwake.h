// Keeps the machine from going to sleep while backup work is handed out.
// KeepAwake is the interface the service holds (tests put a recording one in its place);
// LogindKeepAwake holds a "sleep" inhibitor of logind through sd-bus. Both are thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace qb::platform {

class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  // Asks that the system stay awake until Release; repeated calls keep the one request.
  virtual void Hold() = 0;
  // Lets the system sleep again; nothing when nothing is held.
  virtual void Release() = 0;
};

// logind's "sleep" inhibitor in "block" mode, held from Hold to Release. The bus calls run on
// the object's own thread ("KeepAwake"), each bounded by a time-out, so Hold and Release never
// wait for the bus. A failed hold is reported through the callback (on that thread) and tried
// again only at the next Hold after a Release. The destructor lets go of the inhibitor and
// stops the thread with a bounded wait; a thread still inside a bus call after it is left
// to finish on its own, so the callback must not refer to objects that die with the owner.
class LogindKeepAwake final : public KeepAwake {
 public:
  using FailureReport = std::function<void(const std::string& why)>;
  // How long one bus call may take.
  static constexpr int kBusCallTimeoutMs = 5000;

  explicit LogindKeepAwake(FailureReport report);
  ~LogindKeepAwake() override;
  LogindKeepAwake(const LogindKeepAwake&) = delete;
  LogindKeepAwake& operator=(const LogindKeepAwake&) = delete;

  void Hold() override;
  void Release() override;
  // Whether logind holds the inhibitor for us now.
  bool IsHeld() const;

 private:
  struct Control;
  static void Run(const std::shared_ptr<Control>& ctl);

  std::shared_ptr<Control> m_ctl;  // shared with the thread, which may outlive a failed stop
};

}  // namespace qb::platform
