// What the service interface tests share: a sink that records every post, and a fixture with
// the scripted service listening on the service pipe under the test's $QB_ROOT.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/FakeService.h"
#include "support/WaitUntil.h"
#include "tray/uiclient/CQBServiceInterface.h"
#include "tray/uiclient/UiMessageNames.h"

namespace qb::test {

class RecordingSink : public IUiSink {
 public:
  struct Posted {
    UiTarget target;
    std::string name;
    intptr_t wParam;
    std::shared_ptr<UiPayload> payload;
  };

  void Post(UiTarget target, const char* name, intptr_t wParam, std::unique_ptr<UiPayload> payload) override {
    std::lock_guard<std::mutex> hold(m_lock);
    m_posts.push_back(Posted{target, name, wParam, std::move(payload)});
  }
  bool IsAlive(UiTarget target) override {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_dead.count(target) == 0;
  }
  int MessageNumber(const char* name) override {
    auto it = std::find_if(std::begin(kUiMessageNames), std::end(kUiMessageNames),
                           [&](const char* n) { return std::string(n) == name; });
    return static_cast<int>(it - std::begin(kUiMessageNames)) + 1;
  }

  void Kill(UiTarget target) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_dead.insert(target);
  }
  std::vector<Posted> To(UiTarget target, const std::string& name) {
    std::lock_guard<std::mutex> hold(m_lock);
    std::vector<Posted> out;
    std::copy_if(m_posts.begin(), m_posts.end(), std::back_inserter(out),
                 [&](const Posted& p) { return p.target == target && p.name == name; });
    return out;
  }
  size_t Count(UiTarget target, const std::string& name) { return To(target, name).size(); }
  size_t Count(const std::string& name) {
    std::lock_guard<std::mutex> hold(m_lock);
    return static_cast<size_t>(
        std::count_if(m_posts.begin(), m_posts.end(), [&](const Posted& p) { return p.name == name; }));
  }
  bool WaitFor(UiTarget target, const std::string& name, size_t count = 1) {
    return WaitUntil([&] { return Count(target, name) >= count; });
  }

 private:
  std::mutex m_lock;
  std::vector<Posted> m_posts;  // guarded by m_lock
  std::set<UiTarget> m_dead;    // guarded by m_lock
};

class UiClientTest : public ::testing::Test {
 protected:
  static constexpr UiTarget kNotify = 1;

  // Quick retries, so that reconnecting takes no second.
  static CServiceInterfaceOptions Fast() {
    CServiceInterfaceOptions options;
    options.client.retryIntervalMs = 20;
    return options;
  }

  void SetUp() override { ASSERT_TRUE(fake.Start()); }

  // An interface that the fake has welcomed.
  std::unique_ptr<CQBServiceInterface> Connect(CServiceInterfaceOptions options = Fast()) {
    const size_t before = sink.Count(kNotify, WM_QB_SERVICE_CONNECTED);
    auto ui = std::make_unique<CQBServiceInterface>(&sink, std::move(options));
    EXPECT_EQ(ui->SetNotifyWindow(kNotify), 1);
    EXPECT_TRUE(sink.WaitFor(kNotify, WM_QB_SERVICE_CONNECTED, before + 1));
    EXPECT_EQ(ui->IsConnected(), 1);
    return ui;
  }

  // Waits until every message the fake sent so far has been handled by the interface: the
  // pipe keeps order, so the close notice sent last arrives last.
  void Drain() {
    const size_t before = sink.Count(kNotify, WM_CLOSE_CLIENT);
    fake.CloseClient();
    ASSERT_TRUE(sink.WaitFor(kNotify, WM_CLOSE_CLIENT, before + 1));
  }

  RecordingSink sink;
  FakeService fake;
};

}  // namespace qb::test
