/*
 * Checks the in-memory transfer spec store and the helpers around it: making and extracting
 * identifiers, looking specs up by id, and matching a remote host against a list of patterns. The
 * store is tested as an object of its own, from several threads at once, and through the
 * process-wide functions that add, get and remove by id after InitTransferSpecStore. Log output is
 * captured where a message is part of the behaviour.
 */
#include "core/service/transfer_spec_store.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <regex>
#include <set>
#include <thread>

#include "core/config/config.hpp"
#include "core/errors/gateway_error.hpp"
#include "core/service/uuid.hpp"
#include "support/log_capture.hpp"
#include "support/response_recorder.hpp"

namespace tolvane::core::service {
namespace {

using testing::LogCapture;

// The third group starts with 4, the version, and the fourth with 8, 9, a or b, which carry the
// variant bits.
const std::regex kUUID("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// nullopt leaves the tags unset, whereas the text null stores a JSON null; both occur below. The
// spec's own ID is filled in to show that it is not what comes back.
models::TransferSpec withTags(std::optional<std::string> tags) {
  models::TransferSpec spec;
  spec.ID = "own-id";
  if (tags) spec.Tags = json::Variant(boost::json::parse(*tags));
  return spec;
}

models::TransferSpec withHost(std::string host) {
  models::TransferSpec spec;
  spec.RemoteHost = std::move(host);
  return spec;
}

TEST(NewUUID, Version4InLowerCaseAndNeverRepeated) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewUUID();
    ASSERT_TRUE(std::regex_match(id, kUUID)) << id;
    // insert reports false for a value already in the set, so a repeat fails here.
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

TEST(GetTransferSpecID, FromTheTagsOrNew) {
  // An empty second value stands for a newly made UUID. The identifier is taken from the tags when
  // xfer_id inside kestil is a non-empty string, and then unchanged: the spaces are kept, while 7,
  // null, an array around the object or other letter case lead to a new one.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {R"({"kestil":{"xfer_id":"abc"}})", "abc"},
      {R"({"kestil":{"xfer_id":" spaced ","other":1},"x":2})", " spaced "},
      {std::nullopt, ""},
      {"null", ""},
      {R"("abc")", ""},
      {R"([{"kestil":{"xfer_id":"abc"}}])", ""},
      {R"({"kestil":"abc"})", ""},
      {R"({"kestil":{"xfer_id":7}})", ""},
      {R"({"kestil":{"xfer_id":""}})", ""},
      {R"({"kestil":{"xfer_id":null}})", ""},
      {R"({"Kestil":{"xfer_id":"abc"}})", ""},  // exact member names
      {R"({"kestil":{"XFER_ID":"abc"}})", ""},
      {R"({"kestil":{}})", ""},
  };
  for (const auto& [tags, expected] : cases) {
    std::string id = GetTransferSpecID(withTags(tags));
    if (expected.empty()) {
      EXPECT_TRUE(std::regex_match(id, kUUID)) << tags.value_or("absent") << " -> " << id;
    } else {
      EXPECT_EQ(id, expected);
    }
  }
  EXPECT_NE(GetTransferSpecID(withTags(std::nullopt)), GetTransferSpecID(withTags(std::nullopt)));
}

TEST(TransferSpecStore, InsertFindRemove) {
  TransferSpecStore store;
  models::TransferSpec first = withHost("h1");
  first.ID = "abc";
  store.Insert("abc", first);
  models::TransferSpec second = withHost("h2");
  second.ID = "abc";
  store.Insert("abc", second);  // replaces
  EXPECT_EQ(store.Size(), 1u);
  ASSERT_TRUE(store.Find("abc"));
  EXPECT_EQ(store.Find("abc")->RemoteHost, "h2");
  EXPECT_FALSE(store.Find("ABC"));  // exact comparison
  EXPECT_FALSE(store.Find("abc "));

  // A copy: changing it leaves the stored spec alone.
  models::TransferSpec copy = *store.Find("abc");
  copy.RemoteHost = "changed";
  copy.Tags.emplace() = "t";
  EXPECT_EQ(store.Find("abc")->RemoteHost, "h2");
  EXPECT_TRUE(store.Find("abc")->Tags.isNull());

  store.Remove("missing");
  store.Remove("abc");
  EXPECT_FALSE(store.Find("abc"));
  EXPECT_EQ(store.Size(), 0u);
}

TEST(TransferSpecStore, ProcessStoreLookupFailsWithTheIdentifier) {
  LogCapture capture;
  // Sets up the process-wide store that the free functions below work on; it starts empty.
  InitTransferSpecStore();
  EXPECT_NE(capture.text().find("level=info msg=\"Initializing TransferSpec Store\""),
            std::string::npos)
      << capture.text();
  EXPECT_EQ(Store().Size(), 0u);

  models::TransferSpec spec = withHost("h");
  spec.ID = "id-42";
  testing::runAwaitable(AddTransferSpec("id-42", spec));
  EXPECT_EQ(testing::runAwaitable(GetTransferSpecByID("id-42")).RemoteHost, "h");
  testing::runAwaitable(RemoveTransferSpec("id-42"));
  try {
    testing::runAwaitable(GetTransferSpecByID("id-42"));
    // Reached if no exception came; without it a lookup that succeeds would pass unnoticed.
    FAIL() << "found after removal";
  } catch (const errors::ResourceNotFoundError& e) {
    EXPECT_EQ(e.Operation(), "Invalid TransferID (id-42). Not Found.");
    EXPECT_EQ(e.ErrorType(), "TRANSFER_SPEC_ERR");
    EXPECT_TRUE(e.GetParameters().empty());
    EXPECT_TRUE(e.GetStackTrace().starts_with("Invalid TransferID (id-42). Not Found."));
  }
}

// Submissions and fetches from many threads at once: every inserted spec is found whole exactly
// as long as it is stored (run under TSan to see the lock at work).
TEST(TransferSpecStore, ConcurrentUse) {
  TransferSpecStore store;
  // Each thread inserts 500 specs and removes the 250 with even i, so 4 * 500 / 2 = 1000 remain.
  constexpr int kThreads = 4, kRounds = 500;
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // The thread number in the id keeps the specs apart: no other thread replaces or removes
        // this one, so the find below must succeed.
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        models::TransferSpec spec = withHost("host-" + id);
        spec.ID = id;
        // Three path entries that repeat the id help a half-written copy to differ from the
        // expected spec.
        spec.Path.assign(3, {id, id, i});
        store.Insert(id, spec);
        auto found = store.Find(id);
        if (!found || *found != spec) ++mismatches;
        if (i % 2 == 0) store.Remove(id);
        // Looks up a neighbour's spec, thread 3 those of thread 0, so that threads meet on the
        // same entries. The result is ignored, since the neighbour may not have inserted it yet or
        // may have removed it.
        store.Find(std::to_string((t + 1) % kThreads) + "-" + std::to_string(i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(store.Size(), static_cast<std::size_t>(kThreads * kRounds / 2));
}

TEST(AuthorizedOLVONodes, Patterns) {
  struct Case {
    std::vector<std::string> patterns;
    std::string host;
    bool authorised;
    int warnings;
  };
  // An invalid pattern costs one warning and is passed over: with "(" and "^a$" the host a is
  // still accepted after 1 warning, with "(" and "[z-a]" it is refused after 2. An empty list
  // accepts no host.
  const Case cases[] = {
      {{"*"}, "any.host", true, 0},
      {{"*"}, "", true, 0},
      {{}, "node1", false, 0},
      {{"node1"}, "node1", true, 0},
      {{"node1"}, "xnode1y", true, 0},  // unanchored search
      {{"^node1$"}, "xnode1y", false, 0},
      {{"^node1$"}, "node1", true, 0},
      {{"Node1"}, "node1", false, 0},  // case-sensitive
      {{"(", "^a$"}, "a", true, 1},
      {{"(", "[z-a]"}, "a", false, 2},
      {{"^n[0-9]+\\.example\\.(com|org)$"}, "n42.example.org", true, 0},
      {{"^n[0-9]+\\.example\\.(com|org)$"}, "n42.example.net", false, 0},
      {{"x", "**"}, "a", false, 1},  // "*" only counts alone
      {{"a{2,}"}, "baab", true, 0},
      {{""}, "anything", true, 0},  // the empty pattern matches everywhere
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    LogCapture capture;
    EXPECT_EQ(AuthorizedOLVONodes(withHost(c.host), c.patterns), c.authorised);
    const std::string text = capture.text();
    const std::string warning =
        "level=warning msg=\"Invalid regex in transferconfig.authorized_olvo_nodes.";
    std::size_t count = 0;
    // Starts one past the previous hit, so that each warning is counted once.
    for (auto at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, static_cast<std::size_t>(c.warnings)) << text;
  }
}

TEST(AuthorizedOLVONodes, WarningNamesPatternAndHost) {
  LogCapture capture;
  EXPECT_FALSE(AuthorizedOLVONodes(withHost("h1"), {"(x"}));
  EXPECT_NE(capture.text().find("Invalid regex in transferconfig.authorized_olvo_nodes. "
                                "Authorized value found ((x) comparing to olvo node (h1)"),
            std::string::npos)
      << capture.text();
}

TEST(AuthorizedOLVONodes, ReadsTheConfiguredList) {
  auto& nodes = config::GatewayConfiguration.TransferConfig.AuthorizedOLVONodes;
  // A copy, while nodes refers to the global setting, so the original list can be put back for
  // later tests in this process.
  const auto saved = nodes;
  nodes = {"^good$"};
  EXPECT_TRUE(AuthorizedOLVONodes(withHost("good")));
  EXPECT_FALSE(AuthorizedOLVONodes(withHost("bad")));
  nodes = saved;
}

}  // namespace
}  // namespace tolvane::core::service
