/*
 * Checks how an event source delivers values to its attached sinks: in order of attachment, once
 * per firing, and only while the source is unmuted and the sink enabled. The tests mostly attach
 * probes, fire, and compare what the probes recorded. Source and sink can each be destroyed first,
 * and sinks may be added, removed or destroyed from inside a callback, so several cases change the
 * list in the middle of a firing. The last test does the same from many threads and counts calls
 * that arrive after a removal has returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "common/CEventSourceBase.h"

namespace {

// A sink that runs a callable and records the values it got.
struct Probe {
  std::vector<intptr_t> got;
  std::function<void(intptr_t)> onEvent;
  // The context is this probe's own address, so a probe must stay where it was built. As the last
  // member the sink is destroyed first, while got and onEvent still exist.
  CEventSinkBase sink{this, [](void* context, intptr_t value) {
                        auto* self = static_cast<Probe*>(context);
                        // Recorded before the callable runs, because the callable may destroy this
                        // probe.
                        self->got.push_back(value);
                        if (self->onEvent) self->onEvent(value);
                      }};
};

}  // namespace

TEST(EventSource, SinksHearInOrderUnlessMutedOrDisabled) {
  CEventSourceBase source;
  std::vector<int> order;
  Probe a, b;
  a.onEvent = [&](intptr_t) { order.push_back(1); };
  b.onEvent = [&](intptr_t) { order.push_back(2); };
  source.AddSink(&a.sink);
  source.AddSink(&b.sink);
  source.AddSink(&a.sink);  // already attached: stays once
  int big = 0;
  source.Fire(reinterpret_cast<intptr_t>(&big));  // values carry pointers
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(a.got, std::vector<intptr_t>{reinterpret_cast<intptr_t>(&big)});

  source.SetMuted(1);
  source.Fire(5);
  source.SetMuted(0);
  b.sink.SetEnabled(0);
  source.Fire(6);
  // The 5 fired while muted is dropped, not delivered later, so a holds the pointer value and 6.
  // The disabled b missed the 6 as well.
  EXPECT_EQ(a.got.size(), 2u);
  EXPECT_EQ(a.got.back(), 6);
  EXPECT_EQ(b.got.size(), 1u);

  CEventSourceBase other;
  other.AddSink(&a.sink);  // a sink belongs to one source
  // The second attachment is refused and the first one stays, so the 7 fired by the other source
  // reaches nobody.
  EXPECT_EQ(a.sink.GetSource(), &source);
  other.Fire(7);
  EXPECT_EQ(a.got.back(), 6);
}

TEST(EventSource, EitherSideMayGoFirst) {
  auto source = std::make_unique<CEventSourceBase>();
  {
    Probe shortLived;
    source->AddSink(&shortLived.sink);
  }
  source->Fire(1);  // the destroyed sink left the list (ASan would see it otherwise)

  auto survivor = std::make_unique<Probe>();
  source->AddSink(&survivor->sink);
  source.reset();
  EXPECT_EQ(survivor->sink.GetSource(), nullptr);
  survivor.reset();  // touches nothing of the gone source
}

TEST(EventSource, ChangesDuringFireNeverBreakTheFiring) {
  struct Case {
    const char* name;
    // Called by sink 0 during the first firing, with the three probes and the source.
    std::function<void(std::vector<std::unique_ptr<Probe>>&, CEventSourceBase&)> change;
    std::vector<size_t> firstHeard;   // events of probes 0, 1, 2 after the first firing
    std::vector<size_t> secondHeard;  // and after a second firing
  };
  const Case cases[] = {
      {"removes itself", [](auto& p, auto& s) { s.RemoveSink(&p[0]->sink); }, {1, 1, 1},
       {1, 2, 2}},
      {"removes a later sink", [](auto& p, auto& s) { s.RemoveSink(&p[1]->sink); }, {1, 0, 1},
       {2, 0, 2}},
      {"destroys itself", [](auto& p, auto&) { p[0].reset(); }, {0, 1, 1}, {0, 2, 2}},
      {"destroys a later sink", [](auto& p, auto&) { p[2].reset(); }, {1, 1, 0}, {2, 2, 0}},
      {"re-adds a removed later sink",
       [](auto& p, auto& s) {
         // Adding the sink again counts as a new attachment: probe 1 misses the event being fired,
         // although its turn had not come, and hears the second one.
         s.RemoveSink(&p[1]->sink);
         s.AddSink(&p[1]->sink);
       },
       {1, 0, 1}, {2, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CEventSourceBase source;
    std::vector<std::unique_ptr<Probe>> probes;
    for (int i = 0; i < 3; ++i) probes.push_back(std::make_unique<Probe>());
    bool done = false;
    probes[0]->onEvent = [&](intptr_t) {
      if (!done) {
        // Set before the change, so that it runs in the first firing only.
        done = true;
        c.change(probes, source);
      }
    };
    for (auto& p : probes) source.AddSink(&p->sink);
    std::vector<size_t> heard(3);
    auto count = [&] {
      for (size_t i = 0; i < 3; ++i) {
        // A destroyed probe keeps its last known count. The one that destroys itself did get the
        // event, but it is gone before the first count, so its entry stays 0.
        if (probes[i]) heard[i] = probes[i]->got.size();
      }
      return heard;
    };
    source.Fire(1);
    EXPECT_EQ(count(), c.firstHeard);
    source.Fire(2);
    EXPECT_EQ(count(), c.secondHeard);
  }
}

TEST(EventSource, SinkAddedDuringFireWaitsForTheNextEvent) {
  CEventSourceBase source;
  Probe adder, late;
  // Runs on both firings; the second call finds the sink attached already, so late still hears the
  // 2 just once.
  adder.onEvent = [&](intptr_t) { source.AddSink(&late.sink); };
  source.AddSink(&adder.sink);
  source.Fire(1);
  EXPECT_TRUE(late.got.empty());
  source.Fire(2);
  EXPECT_EQ(late.got, std::vector<intptr_t>{2});
}

TEST(EventSource, ThreadsAddingRemovingAndFiringNeverReachARemovedSink) {
  struct Guarded {
    std::atomic<bool> removed{false};
    std::atomic<int> lateCalls{0};
    std::atomic<bool> selfRemove{false};
    CEventSourceBase* source = nullptr;
    CEventSinkBase sink{this, [](void* context, intptr_t) {
                          auto* self = static_cast<Guarded*>(context);
                          // The flag goes up only after RemoveSink has returned, so a call that
                          // sees it came too late.
                          if (self->removed) ++self->lateCalls;
                          if (self->selfRemove) self->source->RemoveSink(&self->sink);
                        }};
  };
  CEventSourceBase source;
  std::atomic<bool> stop{false};
  std::atomic<int> lateCalls{0}, fired{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        source.Fire(1);
        ++fired;
      }
    });
  }
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        auto g = std::make_unique<Guarded>();
        g->source = &source;
        // Sinks leave in three ways by turns. For t = 0, sink 0 removes itself if a firing reaches
        // it, sink 1 is removed by this thread, and sink 2 is just destroyed.
        g->selfRemove = (i + t) % 3 == 0;
        source.AddSink(&g->sink);
        std::this_thread::yield();
        if ((i + t) % 3 == 1) {
          source.RemoveSink(&g->sink);
          g->removed = true;
          // Gives the firing threads a chance to make a late call before the count is read.
          std::this_thread::yield();
        }
        lateCalls += g->lateCalls;
        // the rest leave the list by being destroyed
      }
    });
  }
  // The adding threads, at index 3 and up, are joined first, so firing goes on until the last sink
  // has gone; the firing threads end only once stop is set.
  for (size_t t = 3; t < threads.size(); ++t) threads[t].join();
  stop = true;
  for (size_t t = 0; t < 3; ++t) threads[t].join();
  EXPECT_EQ(lateCalls, 0);
  EXPECT_GT(fired, 0);
}
