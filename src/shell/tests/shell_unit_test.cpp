// Parts of the shell that need no display: the blocking pool, the main-thread
// hand-over, the responder, asset lookup, the policy, the updater's checks.
#include <glib.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "common/base64.h"
#include "shell/assets.h"
#include "shell/blocking_pool.h"
#include "shell/csp.h"
#include "shell/invocation.h"
#include "shell/main_thread.h"
#include "shell/services/opener.h"
#include "shell/services/updater.h"
#include "shell/shell.h"

using namespace velmora;
using namespace velmora::shell;
using namespace std::chrono_literals;

// 64 tasks block on the latch. The 65th task can only finish within 2 s if the pool adds threads
// beyond the blocked ones.
TEST(BlockingPool, GrowsPastLongTasksAndStillRunsAShortOnePromptly) {
  BlockingPool pool("test-pool", 200ms);
  constexpr int kLong = 64;
  std::latch release(1);
  std::atomic<int> started{0};
  for (int i = 0; i < kLong; ++i) {
    ASSERT_TRUE(pool.spawn([&] {
      ++started;
      release.wait();
    }));
  }
  std::promise<void> short_done;
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(pool.spawn([&] { short_done.set_value(); }));
  // This wait happens while all 64 long tasks are still blocked.
  ASSERT_EQ(short_done.get_future().wait_for(2s), std::future_status::ready) << "a short task starved";
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  // Each blocked task holds its own thread.
  EXPECT_GE(pool.thread_count(), static_cast<std::size_t>(kLong));
  // Frees every long task. Until then none of their threads can become idle and retire.
  release.count_down();

  // A failing task is caught; the pool keeps working; idle threads retire.
  ASSERT_TRUE(pool.spawn([] { throw std::runtime_error("task failure"); }));
  std::promise<void> after;
  // It runs after the throwing task, so the exception did not stop the pool.
  ASSERT_TRUE(pool.spawn([&] { after.set_value(); }));
  ASSERT_EQ(after.get_future().wait_for(2s), std::future_status::ready);
  // Polls in 20 ms steps for up to 5 s, waiting until every thread has retired.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (pool.thread_count() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool.thread_count(), 0u) << "idle threads did not retire";
  // Each of the 64 long tasks started exactly once.
  EXPECT_EQ(started.load(), kLong);
}

TEST(MainThreadQueue, RunsTasksInOrderAndRefusesOnceClosed) {
  auto queue = MainThreadQueue::create();
  std::vector<int> order;
  std::vector<std::thread> posters;
  std::atomic<int> accepted{0};
  // One poster keeps its own order; the loop below drains on this thread.
  posters.emplace_back([&] {
    for (int i = 0; i < 1000; ++i) accepted += queue->post([&order, i] { order.push_back(i); });
  });
  // Joined before draining, so all 1000 tasks are queued before any of them runs. Only this thread
  // touches order.
  posters[0].join();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (order.size() < 1000 && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(order[i], i);

  queue->close();
  bool ran = false;
  std::thread late([&] { EXPECT_FALSE(queue->post([&] { ran = true; })); });
  late.join();
  // The runner is refused after close as well, not only post.
  EXPECT_FALSE(queue->runner()([] {}));
  // Drains every pending source. A task accepted after close would have set ran here.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(ran);
}

// The callback must fire exactly once in every case. The first settlement wins and later ones are
// ignored. A responder dropped unsettled rejects with a fixed text, and a moved-from one does not
// answer again. Texts are JSON, so a rejection is a quoted string.
TEST(Responder, SettlesExactlyOnce) {
  struct Case {
    const char* name;
    std::function<void(Responder&)> act;
    bool ok;
    std::string text;
  } cases[] = {
      {"resolve then reject", [](Responder& r) { r.resolve(Json(1)); r.reject("late"); }, true, "1"},
      {"reject then resolve", [](Responder& r) { r.reject("no"); r.resolve(Json(1)); }, false, "\"no\""},
      {"dropped", [](Responder&) {}, false, "\"the command ended without an answer\""},
      {"moved away and dropped", [](Responder& r) { Responder other = std::move(r); }, false,
       "\"the command ended without an answer\""},
      {"null result", [](Responder& r) { r.resolve(Json(nullptr)); }, true, "null"},
  };
  for (auto& c : cases) {
    std::vector<std::pair<bool, std::string>> calls;
    {
      Responder responder([&](bool ok, std::string text) { calls.emplace_back(ok, std::move(text)); });
      c.act(responder);
    }
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].first, c.ok) << c.name;
    EXPECT_EQ(calls[0].second, c.text) << c.name;
  }
}

// The cases check these rules. An empty path and "/" map to the index. A missing leading slash is
// added. A folder maps to its index.html, with or without a trailing slash. An exact entry wins
// ("/about" over "/about.html"). Unknown paths, even with an extension, fall back to
// "/index.html". Matching is case-sensitive.
TEST(Assets, LookupRules) {
  static const std::uint8_t kEmpty[] = {0x06};  // empty Brotli stream
  const Asset entries[] = {{"/index.html", kEmpty, 1}, {"/about.html", kEmpty, 1}, {"/docs/index.html", kEmpty, 1},
                           {"/app.js", kEmpty, 1},     {"/about", kEmpty, 1}};
  AssetTable table{entries, std::size(entries)};
  struct Case {
    const char* request;
    const char* served;
  } cases[] = {
      {"", "/index.html"},          {"/", "/index.html"},           {"/app.js", "/app.js"},
      {"app.js", "/app.js"},        {"/about", "/about"},           {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"}, {"/missing", "/index.html"},  {"/missing.js", "/index.html"},
      {"/APP.JS", "/index.html"},   {"/about.html", "/about.html"},
  };
  for (const auto& c : cases) {
    const Asset* asset = lookup_asset(table, c.request);
    ASSERT_NE(asset, nullptr) << c.request;
    EXPECT_STREQ(asset->path, c.served) << c.request;
  }
  EXPECT_EQ(decompress_asset(entries[0]).value(), "");
  // Three plain bytes are not a valid Brotli stream, so decompressing them gives an error rather
  // than text.
  Asset corrupt{"/bad", reinterpret_cast<const std::uint8_t*>("xyz"), 3};
  EXPECT_FALSE(decompress_asset(corrupt));
}

TEST(Assets, EmbeddedFrontEndAndTypes) {
  const AssetTable& table = embedded_assets();
  const Asset* index = lookup_asset(table, "/");
  ASSERT_NE(index, nullptr);
  auto html = decompress_asset(*index);
  ASSERT_TRUE(html);
  EXPECT_NE(html->find("<title>Velmora</title>"), std::string::npos);
  EXPECT_EQ(html->find("<script>"), std::string::npos) << "inline scripts are refused by the policy";
  EXPECT_EQ(html->find("style="), std::string::npos) << "inline styles";
  // Extensions match case-insensitively ("b.JS"). A path with no extension gets the generic binary
  // type.
  EXPECT_EQ(mime_type_for("/a/b.JS"), "text/javascript");
  EXPECT_EQ(mime_type_for("/x.css"), "text/css");
  EXPECT_EQ(mime_type_for("/x.woff2"), "font/woff2");
  EXPECT_EQ(mime_type_for("/x.wasm"), "application/wasm");
  EXPECT_EQ(mime_type_for("/noext"), "application/octet-stream");
}

TEST(Policy, VideoOriginAndHashes) {
  EXPECT_EQ(std::string(kDefaultContentSecurityPolicy).size(), 333u);
  // The placeholder "velvideo.localhost" origin is replaced by the loopback origin given here. The
  // hash is appended to script-src after the existing tokens.
  std::string policy = page_policy(kDefaultContentSecurityPolicy, "http://127.0.0.1:5555", {"'sha256-AAA='"});
  EXPECT_EQ(policy.find("velvideo.localhost"), std::string::npos);
  EXPECT_NE(policy.find("media-src 'self' blob: velvideo: http://127.0.0.1:5555;"), std::string::npos);
  EXPECT_NE(policy.find("script-src 'self' 'unsafe-inline' 'sha256-AAA=';"), std::string::npos);
}

// With no hashes, only script-src loses 'unsafe-inline', wherever it appears in the list. Tokens
// that merely begin with it, and style-src, are left as they are.
TEST(Policy, WithoutHashesScriptSrcAllowsNoInlineScript) {
  struct Case {
    const char* base;
    const char* policy;
  } cases[] = {
      {"script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'",
       "script-src 'self'; style-src 'self' 'unsafe-inline'"},
      {"default-src 'self'; script-src 'unsafe-inline' 'self'", "default-src 'self'; script-src 'self'"},
      {"script-src 'self' 'unsafe-inline-x'", "script-src 'self' 'unsafe-inline-x'"},
      {"style-src 'unsafe-inline'", "style-src 'unsafe-inline'"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_policy(c.base, "", {}), c.policy) << c.base;
  // In the default policy script-src comes right after "default-src 'self'; ", so the match is at
  // that prefix's length.
  EXPECT_EQ(page_policy(kDefaultContentSecurityPolicy, "", {}).find("script-src 'self';"),
            std::string("default-src 'self'; ").size());
}

TEST(Opener, OnlyWebAndMailLinks) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {{"https://example.com/a", true}, {"HTTP://example.com", true},  {"mailto:a@b.c", true},
               {"file:///etc/passwd", false},   {"javascript:alert(1)", false}, {"tel:123", false},
               {"https://", false},             {"not a url", false},          {"smb://host/share", false}};
  for (const auto& c : cases) EXPECT_EQ(opener_allows(c.url), c.allowed) << c.url;
  // A refused URL comes back as an error naming it.
  auto refused = open_url("file:///etc/passwd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Not allowed to open url file:///etc/passwd");
}

namespace {

// A minisign key pair and signature files made with libsodium, as minisign
// writes them.
struct Signer {
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  // A fixed 8-byte id that both the key file and the signatures carry.
  std::uint8_t key_id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Signer() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  // Key file layout: "Ed", the 8-byte id and the 32-byte public key, base64-encoded on the line
  // after the comment line.
  std::string public_key_file() const {
    std::string bytes = "Ed" + std::string(reinterpret_cast<const char*>(key_id), 8) +
                        std::string(reinterpret_cast<const char*>(pk), 32);
    return "untrusted comment: minisign public key\n" + base64_encode(bytes) + "\n";
  }
  // In prehashed mode the signature covers a BLAKE2b-512 hash of the message and is tagged "ED",
  // otherwise the raw message with tag "Ed". A second, global signature covers the first signature
  // followed by the trusted comment. Editing the comment therefore breaks verification.
  std::string sign(std::string_view message, bool prehashed, std::string comment = "timestamp:1") const {
    std::string signed_bytes(message);
    if (prehashed) {
      std::uint8_t hash[64];
      crypto_generichash(hash, 64, reinterpret_cast<const unsigned char*>(message.data()), message.size(), nullptr, 0);
      signed_bytes.assign(reinterpret_cast<const char*>(hash), 64);
    }
    std::uint8_t sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(signed_bytes.data()),
                         signed_bytes.size(), sk);
    std::string blob = std::string(prehashed ? "ED" : "Ed") + std::string(reinterpret_cast<const char*>(key_id), 8) +
                       std::string(reinterpret_cast<const char*>(sig), 64);
    std::string global_message = std::string(reinterpret_cast<const char*>(sig), 64) + comment;
    std::uint8_t global[64];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), sk);
    return "untrusted comment: signature\n" + base64_encode(blob) + "\ntrusted comment: " + comment + "\n" +
           base64_encode(std::string(reinterpret_cast<const char*>(global), 64)) + "\n";
  }
};

}  // namespace

TEST(Updater, MinisignSignatures) {
  Signer signer;
  Signer other;
  const std::string artifact = "release bytes";
  // The key is passed as base64 of the whole key file.
  std::string key = base64_encode(signer.public_key_file());  // as the build setting holds it
  for (bool prehashed : {false, true}) {
    std::string sig = signer.sign(artifact, prehashed);
    EXPECT_TRUE(verify_minisign(key, sig, artifact)) << prehashed;
    // The signature file is accepted both raw and base64-encoded.
    EXPECT_TRUE(verify_minisign(key, base64_encode(sig), artifact)) << "base64 form";
    EXPECT_FALSE(verify_minisign(key, sig, artifact + "x")) << "tampered artifact";
    EXPECT_FALSE(verify_minisign(base64_encode(other.public_key_file()), sig, artifact)) << "other key";
    std::string forged = sig;
    // Replaces the 11 characters of "timestamp:1". Only the global signature covers this text.
    forged.replace(forged.find("timestamp:1"), 11, "timestamp:2");
    EXPECT_FALSE(verify_minisign(key, forged, artifact)) << "changed trusted comment";
  }
  EXPECT_FALSE(verify_minisign(key, "garbage", artifact));
}

TEST(Updater, ReleasesAndVersions) {
  // Parts compare as numbers, so 9 < 10. A leading "v" is ignored.
  EXPECT_LT(compare_versions("0.1.0", "0.1.1"), 0);
  EXPECT_LT(compare_versions("0.9.0", "0.10.0"), 0);
  EXPECT_EQ(compare_versions("v1.2.3", "1.2.3"), 0);
  auto manifest = Json::parse(R"({"version":"0.2.0","notes":"n","pub_date":"2025-01-01T00:00:00Z",
    "platforms":{"linux-x86_64":{"signature":"s","url":"https://example.com/v.tar.gz"}}})");
  // The result is either an error, or an optional that holds the release when it is newer and is
  // empty when the version is the same.
  auto newer = newer_release(manifest, "0.1.0");
  ASSERT_TRUE(newer);
  ASSERT_TRUE(newer->has_value());
  EXPECT_EQ((**newer)["version"], "0.2.0");
  auto same = newer_release(manifest, "0.2.0");
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->has_value());
  // With no entry for the platform key, the result is an error rather than "no update".
  manifest["platforms"].erase("linux-x86_64");
  EXPECT_FALSE(newer_release(manifest, "0.1.0"));
}

TEST(Updater, WithoutEndpointTheCheckAnswersNoUpdate) {
  // These settings give no endpoint. "check" resolves at once with null, and an unknown command is
  // not handled.
  auto plugin = make_updater_plugin(UpdaterSettings{"", "", "0.1.0"});
  std::vector<std::pair<bool, std::string>> calls;
  Invocation invocation;
  invocation.command = "check";
  invocation.payload = Json::object();
  invocation.responder = Responder([&](bool ok, std::string text) { calls.emplace_back(ok, text); });
  EXPECT_TRUE(plugin->handle(invocation));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::make_pair(true, std::string("null")));
  invocation.command = "nope";
  EXPECT_FALSE(plugin->handle(invocation));
}

