/*
 * Keeps one shared CQBServiceInterface for the process in a slot guarded by a single mutex. AddRef
 * fills the slot, Get hands out further shared references, and Release empties it and says
 * goodbye. The user count does not govern lifetime: one Release empties the slot whatever the
 * count.
 */
#include "tray/uiclient/CServiceInterfaceSingleton.h"

#include <mutex>

#include "trace/Trace.h"

namespace {

struct SingletonState {
  std::mutex lock;
  std::shared_ptr<CQBServiceInterface> service;  // guarded by lock
  int users = 0;                                 // guarded by lock
  bool blocked = false;                          // guarded by lock
};

SingletonState& State() {
  static SingletonState state;
  return state;
}

}  // namespace

void CServiceInterfaceSingleton::AddRef() {
  SingletonState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  if (state.service) {
    ++state.users;
    tbdprintf(TB_INFO, "CServiceInterfaceSingleton::AddRef() count=%d\n", state.users);
    return;
  }
  // Reached only while no interface exists, so blocking later leaves an existing one in use; a
  // refused caller is not counted.
  if (state.blocked) {
    tbdprintf(TB_INFO, "CServiceInterfaceSingleton::AddRef() NOT CREATING SERVICE !!!!\n");
    return;
  }
  state.service = std::make_shared<CQBServiceInterface>();
  state.service->SetNotifyWindow(0);
  tbdprintf(TB_INFO, "CServiceInterfaceSingleton::AddRef() Creating G_pService instance...\n");
  ++state.users;
  tbdprintf(TB_INFO, "CServiceInterfaceSingleton::AddRef() created: count=%d\n", state.users);
}

void CServiceInterfaceSingleton::Release() {
  SingletonState& state = State();
  std::shared_ptr<CQBServiceInterface> service;
  {
    // Only the count and the move need the lock. The goodbye below stops the pipe client, which
    // can take seconds, and would otherwise hold up Get and AddRef in other threads.
    std::lock_guard<std::mutex> hold(state.lock);
    --state.users;
    service = std::move(state.service);
  }
  if (!service) return;
  tbdprintf(TB_INFO, "CServiceInterfaceSingleton::Release() Destroying G_pService...bKill=%d\n", 1);
  service->SendGoodbye();
}

void CServiceInterfaceSingleton::SetBlocked(bool blocked) {
  SingletonState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.blocked = blocked;
}

std::shared_ptr<CQBServiceInterface> CServiceInterfaceSingleton::Get() {
  SingletonState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.service;
}

int CServiceInterfaceSingleton::GetUserCount() {
  SingletonState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.users;
}
