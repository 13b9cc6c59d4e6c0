// The online client's rules: how answers and statuses are read, where the key
// may go, the attempt limit and back-off, the trace, pauses that a stop check
// ends, multi-member gzip, payloads checked against the problem, and memory
// failures that end a solve with a status instead of an exception.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "contract_names.h"
#include "deflated.h"
#include "online_client.h"
#include "qern_lib.h"
#include "qern_online.h"
#include "reference.h"

#include "failing_new.h"

namespace {

using namespace qern_online;
using Bytes = std::vector<unsigned char>;

// ---- Statuses and answers -----------------------------------------------------

TEST(SubmissionStatus, AcceptedBusyForbiddenAndTheRest) {
  EXPECT_EQ(classify_submission_status(200), submission_step::scan_for_id);
  EXPECT_EQ(classify_submission_status(201), submission_step::scan_for_id);
  EXPECT_EQ(classify_submission_status(403), submission_step::refused_as_today);
  for (long status : {429L, 502L, 503L, 504L}) {
    EXPECT_EQ(classify_submission_status(status), submission_step::retry) << status;
  }
  for (long status : {0L, 202L, 204L, 301L, 400L, 401L, 404L, 413L, 422L, 500L, 501L}) {
    EXPECT_EQ(classify_submission_status(status), submission_step::refused) << status;
  }
}

TEST(TransportFailures, OnlyThoseOfABusyOrRestartingServiceAreTransient) {
  // An HTTP/2 proxy closing a connection it counts as idle sends GOAWAY; a
  // stream it names as unprocessed ends with 16. (libcurl retries a refused
  // stream itself; other stream resets, 92, may come after the request ran,
  // or on every try.)
  for (CURLcode code :
       {CURLE_COULDNT_CONNECT, CURLE_HTTP2, CURLE_OPERATION_TIMEDOUT, CURLE_SSL_CONNECT_ERROR,
        CURLE_GOT_NOTHING, CURLE_SEND_ERROR, CURLE_RECV_ERROR}) {
    EXPECT_TRUE(transient_transport(code)) << code;
  }
  for (CURLcode code :
       {CURLE_OK, CURLE_UNSUPPORTED_PROTOCOL, CURLE_COULDNT_RESOLVE_HOST, CURLE_WRITE_ERROR,
        CURLE_ABORTED_BY_CALLBACK, CURLE_PEER_FAILED_VERIFICATION, CURLE_TOO_MANY_REDIRECTS,
        CURLE_HTTP2_STREAM}) {
    EXPECT_FALSE(transient_transport(code)) << code;
  }
}

struct PollCase {
  const char *name;
  CURLcode result;
  long status;
  std::string answer;
  poll_step step;
};

class PollAnswers : public ::testing::TestWithParam<PollCase> {};

TEST_P(PollAnswers, AreClassified) {
  const PollCase &c = GetParam();
  EXPECT_EQ(classify_poll(c.result, c.status, c.answer), c.step);
}

const std::string kXml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error/>";

INSTANTIATE_TEST_SUITE_P(
    OnlineClient, PollAnswers,
    ::testing::Values(
        PollCase{"payload", CURLE_OK, 200, "", poll_step::ready},
        PollCase{"refused_not_ready_json", CURLE_WRITE_ERROR, 200, "", poll_step::not_ready},
        PollCase{"accepted_not_done", CURLE_OK, 202, "{\"message\":\"Result not ready\"}",
                 poll_step::not_ready},
        PollCase{"too_many", CURLE_OK, 429, "", poll_step::not_ready},
        PollCase{"bad_gateway", CURLE_OK, 502, "<html>", poll_step::not_ready},
        PollCase{"unavailable", CURLE_OK, 503, "", poll_step::not_ready},
        PollCase{"gateway_timeout", CURLE_OK, 504, "", poll_step::not_ready},
        PollCase{"object_not_there_yet", CURLE_OK, 404, kXml, poll_step::not_ready},
        PollCase{"refused_connection", CURLE_COULDNT_CONNECT, 0, "", poll_step::not_ready},
        PollCase{"dropped", CURLE_GOT_NOTHING, 0, "", poll_step::not_ready},
        PollCase{"reset", CURLE_RECV_ERROR, 0, "", poll_step::not_ready},
        PollCase{"timed_out", CURLE_OPERATION_TIMEDOUT, 0, "", poll_step::not_ready},
        PollCase{"unknown_id", CURLE_OK, 404, "{\"message\":\"Unknown requestId\"}",
                 poll_step::refused},
        PollCase{"bad_request", CURLE_OK, 400, "{\"message\":\"requestId missing\"}",
                 poll_step::refused},
        PollCase{"unauthorised", CURLE_OK, 401, "", poll_step::refused},
        PollCase{"forbidden", CURLE_OK, 403, "{\"message\":\"Forbidden\"}", poll_step::refused},
        PollCase{"object_store_forbidden", CURLE_OK, 403, kXml, poll_step::refused},
        PollCase{"gone", CURLE_OK, 410, "", poll_step::refused},
        PollCase{"unprocessable", CURLE_OK, 422, "", poll_step::refused},
        PollCase{"server_error", CURLE_OK, 500, "{\"message\":\"x\"}", poll_step::refused},
        PollCase{"unresolved", CURLE_COULDNT_RESOLVE_HOST, 0, "", poll_step::broken},
        PollCase{"certificate", CURLE_PEER_FAILED_VERIFICATION, 0, "", poll_step::broken},
        PollCase{"write_error_elsewhere", CURLE_WRITE_ERROR, 404, "", poll_step::broken}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- The key in what a peer says ------------------------------------------------

struct HideCase {
  const char *name;
  std::string text;
  const char *key;
  bool cut;
  std::string hidden;
};

class HideKeyCases : public ::testing::TestWithParam<HideCase> {};

TEST_P(HideKeyCases, WritesEveryOccurrenceAsStars) {
  const HideCase &c = GetParam();
  EXPECT_EQ(hide_key(c.text, c.key, c.cut), c.hidden);
}

INSTANTIATE_TEST_SUITE_P(
    , HideKeyCases,
    ::testing::Values(
        HideCase{"absent", "no key here", "s3cr3t", false, "no key here"},
        HideCase{"whole_text", "s3cr3t", "s3cr3t", false, "***"},
        HideCase{"twice_side_by_side", "<s3cr3ts3cr3t>", "s3cr3t", false, "<***>"},
        HideCase{"overlapping", "xabcabcabx", "abcab", false, "x***x"},
        HideCase{"as_a_json_string_holds_it", "<k3y\\\\SEC\\\"RET>", "k3y\\SEC\"RET", false,
                 "<***>"},
        HideCase{"with_escaped_slashes", "<k3y\\/SEC> <k3y/SEC>", "k3y/SEC", false, "<***> <***>"},
        // Past ASCII, JSON encoders may write \uXXXX escapes: of the UTF-8
        // characters, in either case, or of each byte where a server read the
        // header's bytes as Latin-1.
        HideCase{"json_escapes_of_its_characters", "<k\\u00e9y> <k\\u00E9y> <k\u00e9y>",
                 "k\xc3\xa9y", false, "<***> <***> <***>"},
        HideCase{"json_escapes_past_u_ffff_as_surrogates", "<\\ud83d\\ude00\\/x>",
                 "\xf0\x9f\x98\x80/x", false, "<***>"},
        HideCase{"json_escapes_of_its_bytes", "<k\\u00c3\\u00a9\\\"y>", "k\xc3\xa9\"y", false,
                 "<***>"},
        HideCase{"json_escapes_of_bytes_that_are_not_utf8", "<k\\u00ffy> <k\\u00FFy>", "k\xffy",
                 false, "<***> <***>"},
        HideCase{"cut_within_a_json_escape", "ends in k\\u00", "k\xc3\xa9y", true, "ends in ***"},
        HideCase{"as_xml_text_holds_it", "<Key>k&amp;y&lt;1&gt;\"'</Key>", "k&y<1>\"'", false,
                 "<Key>***</Key>"},
        HideCase{"as_an_xml_attribute_holds_it", "<E k=\"k&amp;y&quot;&apos;\"/>", "k&y\"'", false,
                 "<E k=\"***\"/>"},
        HideCase{"cut_within_an_entity", "<Key>k&amp;y&l", "k&y<", true, "<Key>***"},
        HideCase{"empty_key", "anything", "", true, "anything"},
        HideCase{"uncut_tail_that_begins_it", "ends in s3c", "s3cr3t", false, "ends in s3c"},
        HideCase{"cut_within_it", "ends in s3c", "s3cr3t", true, "ends in ***"},
        HideCase{"cut_right_after_it", "x s3cr3t", "s3cr3t", true, "x ***"},
        HideCase{"cut_text_shorter_than_it", "s3", "s3cr3t", true, "***"},
        HideCase{"cut_tail_that_does_not_begin_it", "ends in 3cr", "s3cr3t", true, "ends in 3cr"},
        // Escapes read in any mix: JSON's (as Go and Gson write = & < > '),
        // a URL's %HH in either case, XML's numeric entities, Python's \xHH.
        HideCase{"json_escapes_of_ascii", "<qK7+\\/Zx\\u003d\\u003D> <ab\\tc>", "qK7+/Zx==", false,
                 "<***> <ab\\tc>"},
        HideCase{"json_escape_of_a_tab_in_it", "<ab\\tcd-s3> <ab\\ncd-s3>", "ab\tcd-s3", false,
                 "<***> <ab\\ncd-s3>"},
        HideCase{"percent_encoded", "<qK7%2B%2fZx%3D%3d> <qK7+%2FZx==>", "qK7+/Zx==", false,
                 "<***> <***>"},
        HideCase{"numeric_entities", "<o&#x27;R&#X27;k&#233;y> <o&#39;R'k\xc3\xa9y>",
                 "o'R'k\xc3\xa9y", false, "<***> <***>"},
        HideCase{"entities_mixed_with_json_escapes", "<o&apos;R\\u0027k\\u00e9y>", "o'R'k\xc3\xa9y",
                 false, "<***>"},
        // A server that read the header's bytes as Latin-1 writes them back
        // as UTF-8 text.
        HideCase{"python_byte_escapes", "<k\\xc3\\xA9y>", "k\xc3\xa9y", false, "<***>"},
        HideCase{"latin1_read_written_as_utf8", "<k\xc3\x83\xc2\xa9y>", "k\xc3\xa9y", false,
                 "<***>"},
        // An encoder's text inside another's: a JSON string holding a URL.
        HideCase{"two_deep", "<qK7%252B> <\\\\u0071K7+>", "qK7+", false, "<***> <***>"},
        HideCase{"three_deep_is_not_read", "<qK7%25252B>", "qK7+", false, "<qK7%25252B>"},
        // Printed, a control byte is \xNN: beside the peer's bytes that
        // could spell the key.
        HideCase{"spelt_by_a_printed_escape",
                 "X \x1b"
                 "ab z",
                 "1bab", false, "X *** z"},
        HideCase{"restarting_within_itself", "<ababac> <aabac>", "abac", false, "<ab***> <a***>"},
        HideCase{"blanks_around_the_key", "key s3cr3t.", " \ts3cr3t ", false, "key ***."},
        HideCase{"blank_key", "a b", " \t ", true, "a b"},
        HideCase{"cut_within_a_percent_escape", "bad qK7%2", "qK7+/", true, "bad ***"},
        HideCase{"cut_within_a_surrogate_pair", "bad k\\ud83d\\ude", "k\xf0\x9f\x98\x80", true,
                 "bad ***"},
        HideCase{"cut_escape_after_no_part_of_it", "100% & \\u00", "s3cr3t", true, "100% & \\u00"},
        HideCase{"cut_within_a_zero_padded_entity", "z&#x0000006", "zk", true, "***"},
        HideCase{"cut_within_a_zero_padded_number", "z&#00000107", "zk", true, "***"},
        // What is left of an escape whose start went reads as another.
        HideCase{"what_is_left_spells_it_again", "%3B&#92;&", ";&", false, "***#92***"},
        HideCase{"a_key_that_holds_a_star", "kk*", "k*", false, "*****"},
        HideCase{"escapes_that_spell_nothing", "50%, a&b; \\q %zz &#xZZ; \\ud800", "s3cr3t", false,
                 "50%, a&b; \\q %zz &#xZZ; \\ud800"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ServiceMessage, HidesTheKeyTheServiceQuotes) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(service_message("{\"message\":\"no result for key s3cr3t\"}", "s3cr3t"),
            "no result for key ***");
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("no result for key ***"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("s3cr3t"), std::string::npos) << printed;
}

TEST(ServiceMessage, IsTheMessageMemberOfAJsonAnswer) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(service_message("{\"message\":\"Unknown requestId\"}", nullptr), "Unknown requestId");
  EXPECT_EQ(service_message("{ \"message\" : \"Forbidden\" }\n", nullptr), "Forbidden");
  EXPECT_EQ(service_message("{\"requestId\":\"abc\"}", nullptr), "");
  EXPECT_EQ(service_message("<html>no</html>", nullptr), "");
  EXPECT_EQ(service_message("", nullptr), "");
  testing::internal::GetCapturedStdout();
}

// ---- Redirects and the key ----------------------------------------------------

struct OriginCase {
  const char *a;
  const char *b;
  bool same;
};

class Origins : public ::testing::TestWithParam<OriginCase> {};

TEST_P(Origins, CompareSchemeHostAndPort) {
  EXPECT_EQ(same_origin(GetParam().a, GetParam().b), GetParam().same)
      << GetParam().a << " vs " << GetParam().b;
  EXPECT_EQ(same_origin(GetParam().b, GetParam().a), GetParam().same);
}

INSTANTIATE_TEST_SUITE_P(
    OnlineClient, Origins,
    ::testing::Values(
        OriginCase{"https://localhost:8443", "https://localhost:8443/v0/result?requestId=a", true},
        OriginCase{"https://localhost:8443", "https://LocalHost:8443/v0/objects/a", true},
        OriginCase{"https://solver.example", "https://solver.example:443/x", true},
        OriginCase{"https://localhost:8443", "https://127.0.0.1:8443/v0/objects/a", false},
        OriginCase{"https://localhost:8443", "https://localhost:8444/", false},
        OriginCase{"https://localhost:8443", "http://localhost:8443/", false},
        OriginCase{"https://solver.example", "https://solver.example.evil.example/", false},
        OriginCase{"https://solver.example", "https://evil.example/?https://solver.example", false},
        OriginCase{"https://localhost:8443", "not a url", false}));

TEST(Redirects, OnlyHttpsTargetsAndTheUsualStatuses) {
  EXPECT_TRUE(is_https("https://127.0.0.1:9/x"));
  EXPECT_TRUE(is_https("HTTPS://example.com/"));
  EXPECT_FALSE(is_https("http://127.0.0.1:9/x"));
  EXPECT_FALSE(is_https("ftp://example.com/"));
  EXPECT_FALSE(is_https("::"));
  // A malformed target is told apart from one of another scheme.
  EXPECT_TRUE(parses_as_url("http://127.0.0.1:9/x"));
  EXPECT_FALSE(parses_as_url("https://127.0.0.1:1:99999/x"));
  EXPECT_FALSE(parses_as_url("https://127.0.0.1:99999/x"));
  for (long status : {301L, 302L, 303L, 307L, 308L}) {
    EXPECT_TRUE(is_redirect(status)) << status;
  }
  for (long status : {200L, 300L, 304L, 305L, 404L}) {
    EXPECT_FALSE(is_redirect(status)) << status;
  }
}

// ---- Attempts and pauses --------------------------------------------------------

TEST(AttemptLimit, TwentyUnsetThirtyAtLeastAndNumbersOnly) {
  EXPECT_EQ(attempt_limit(nullptr), 20);
  const std::vector<std::pair<const char *, int>> cases = {
      {"5", 30},
      {"30", 30},
      {"31", 31},
      {"40", 40},
      {" 40", 40},
      {"40\n", 40},
      {"+40", 40},
      {"2147483647", 2147483647},
      {"lots", 30},
      {"", 30},
      {"40abc", 30},
      {"4 0", 30},
      {"-40", 30},
      {"2147483648", 30},
      {"99999999999999999999999", 30},
      {"0x40", 30},
  };
  for (const auto &[text, limit] : cases) {
    EXPECT_EQ(attempt_limit(text), limit) << '"' << text << '"';
  }
}

TEST(Backoff, DoublesEverySecondAttemptUpToTwoToThe30) {
  for (int j = 0; j < 62; ++j) {
    EXPECT_EQ(pause_seconds(j), 1u << (j / 2)) << j;
  }
  EXPECT_EQ(pause_seconds(62), 1u << 30);
  EXPECT_EQ(pause_seconds(1000), 1u << 30);
}

TEST(LongPoll, OnlyAWaitOfASecondOrMoreCountsAsApplied) {
  const std::vector<std::pair<const char *, bool>> cases = {
      {"wait=20", true},         {"wait=1", true},
      {"WAIT = 3", true},        {"respond-async, wait=5", true},
      {"wait=5;x=1", true},      {"wait=007", true},
      {"wait=0", false},         {"wait=000", false},
      {"wait=", false},          {"wait", false},
      {"wait=-1", false},        {"wait=1.5", false},
      {"wait=soon", false},      {"waiting=5", false},
      {"respond-async", false},  {"", false},
      {"wait=0, wait=9", false},  // the first wait is the one applied
      {nullptr, false},
  };
  for (const auto &[value, applied] : cases) {
    EXPECT_EQ(applied_wait(value), applied) << '"' << (value != nullptr ? value : "(null)") << '"';
  }
}

TEST(LongPoll, TheWaitAskedLeavesHalfTheDeadlineForTheAnswer) {
  using std::chrono::milliseconds;
  EXPECT_EQ(poll_wait_seconds(kDefaultDeadline), kLongestPollWait);
  EXPECT_EQ(poll_wait_seconds(kLongestDeadline), kLongestPollWait);
  EXPECT_EQ(poll_wait_seconds(milliseconds(40000)), 20);
  EXPECT_EQ(poll_wait_seconds(milliseconds(39999)), 19);
  EXPECT_EQ(poll_wait_seconds(milliseconds(10000)), 5);
  EXPECT_EQ(poll_wait_seconds(milliseconds(2000)), 1);
  EXPECT_EQ(poll_wait_seconds(milliseconds(1999)), 0);
  EXPECT_EQ(poll_wait_seconds(milliseconds(1)), 0);
}

// A stop check that says stop at its n-th call.
struct CountingStop {
  int calls = 0;
  int stop_at;
  static int check(void *self) {
    auto *stop = static_cast<CountingStop *>(self);
    return ++stop->calls >= stop->stop_at ? 1 : 0;
  }
};

TEST(Pause, EndsWhenTheStopCheckSaysStopAndAsksNoMore) {
  CountingStop counting{0, 3};
  const qern_stop stop{CountingStop::check, &counting};
  stop_watch watch(&stop);
  EXPECT_FALSE(pause_for(600, &watch));
  EXPECT_EQ(counting.calls, 3);
  EXPECT_TRUE(watch.stopped());
  EXPECT_FALSE(pause_for(600, &watch));  // stays stopped without asking again
  EXPECT_EQ(counting.calls, 3);
}

TEST(Pause, WithoutAStopCheckRunsToItsEnd) {
  stop_watch none(nullptr);
  EXPECT_TRUE(pause_for(0, &none));
  EXPECT_FALSE(none.stopped());
  const qern_stop empty{nullptr, nullptr};
  stop_watch unset(&empty);
  EXPECT_TRUE(pause_for(0, &unset));
}

// ---- The trace ----------------------------------------------------------------

std::string traced(curl_infotype type, const std::string &text, const std::string &key) {
  char *buffer = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&buffer, &size);
  write_trace(out, type, text.data(), text.size(), key_hider(key));
  fclose(out);
  std::string result(buffer, size);
  free(buffer);
  return result;
}

TEST(Trace, NeverShowsTheKey) {
  const std::string key = "k3y-Secret";
  EXPECT_EQ(traced(CURLINFO_HEADER_OUT, "GET / HTTP/1.1\r\nx-api-key: " + key + "\r\n\r\n", key),
            "> GET / HTTP/1.1\r\n> x-api-key: ***\n> \r\n");
  EXPECT_EQ(traced(CURLINFO_TEXT, "[HTTP/2] [1] [x-api-key: " + key + "]\n", key),
            "* [HTTP/2] [1] [x-api-key: ***]\n");
  EXPECT_EQ(traced(CURLINFO_TEXT, "h2h3 [x-api-key: " + key + "]", key),
            "* h2h3 [x-api-key: ***]\n");
  EXPECT_EQ(traced(CURLINFO_HEADER_IN, key + key + "x" + key + "\n", key), "< ***x***\n");
  // Read as a URL's or a JSON string's escapes, in a line that is not
  // escaped itself.
  EXPECT_EQ(traced(CURLINFO_HEADER_IN, "Location: /login?k=k3y%2DSecret&x=1\r\n", key),
            "< Location: /login?k=***&x=1\r\n");
  EXPECT_EQ(traced(CURLINFO_TEXT, "k3y-Secre\n", key), "* k3y-Secre\n");
  EXPECT_EQ(traced(CURLINFO_TEXT, "nothing to hide\n", ""), "* nothing to hide\n");
  EXPECT_EQ(traced(CURLINFO_DATA_IN, key, key), "");  // bodies are not traced
}

// A proxy's credentials (user:password in base64) and any other
// authorization header are masked like the key, whatever their case.
TEST(Trace, NeverShowsCredentials) {
  const std::string key = "k3y";
  EXPECT_EQ(traced(CURLINFO_HEADER_OUT,
                   "CONNECT localhost:8443 HTTP/1.1\r\nHost: localhost:8443\r\n"
                   "Proxy-Authorization: Basic cHVzZXI6UHJveHlQdzEyMw==\r\n\r\n",
                   key),
            "> CONNECT localhost:8443 HTTP/1.1\r\n> Host: localhost:8443\r\n"
            "> Proxy-Authorization: ***\n> \r\n");
  EXPECT_EQ(traced(CURLINFO_HEADER_OUT, "authorization: Bearer abc\r\n", key),
            "> authorization: ***\n");
  EXPECT_EQ(traced(CURLINFO_HEADER_OUT, "PROXY-AUTHORIZATION:x", key),
            "> PROXY-AUTHORIZATION: ***\n");
  // Only a header of that name: a line that merely mentions it stays.
  EXPECT_EQ(traced(CURLINFO_TEXT, "Proxy auth using Basic with user 'u'\n", key),
            "* Proxy auth using Basic with user 'u'\n");
  EXPECT_EQ(traced(CURLINFO_HEADER_IN, "X-Authorization-Hint: none\r\n", key),
            "< X-Authorization-Hint: none\r\n");
}

// ---- Downloads and payloads ---------------------------------------------------

TEST(WriteCallback, AnEmptyDeliveryKeepsTheBuffer) {
  qern_online::download_buffer buffer{static_cast<unsigned char *>(malloc(1)), 0, nullptr};
  char nothing = 'z';
  EXPECT_EQ(qern_online::write_memory_callback(&nothing, 1, 0, &buffer), 0u);
  EXPECT_EQ(qern_online::write_memory_callback(&nothing, 0, 5, &buffer), 0u);
  EXPECT_NE(buffer.data, nullptr);
  EXPECT_EQ(buffer.size, 0u);
  EXPECT_EQ(qern_online::write_memory_callback(&nothing, 1, 1, &buffer), 1u);
  EXPECT_EQ(buffer.data[0], 'z');
  free(buffer.data);
}

Bytes gzip_of(const Bytes &plain) {
  return qern_test::deflate_bytes(plain);
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

struct Decoded {
  int status;
  Bytes bytes;
};

Decoded gunzipped(const Bytes &in, uint64_t capacity = 64) {
  Bytes out(capacity);
  uint64_t length = capacity;
  const int status = gunzip(out.data(), &length, in.data(), in.size());
  out.resize(status == Z_OK ? length : 0);
  return {status, out};
}

TEST(Gunzip, DecodesEveryMemberLikeGunzip) {
  const Bytes a = {1, 2, 3}, b = {4, 5}, c = {0, 0, 9};
  EXPECT_EQ(gunzipped(joined({gzip_of(a), gzip_of(b)})).bytes, joined({a, b}));
  EXPECT_EQ(gunzipped(joined({gzip_of(a), gzip_of(b), gzip_of(c)})).bytes, joined({a, b, c}));
  EXPECT_EQ(gunzipped(joined({gzip_of(a), gzip_of({}), gzip_of(b)})).bytes, joined({a, b}));
}

TEST(Gunzip, AnythingAfterTheLastMemberThatIsNoMemberFails) {
  const Bytes a = {1, 2, 3};
  const Bytes second = gzip_of({4, 5, 6, 7});
  const std::vector<Bytes> bad = {
      joined({gzip_of(a), {0}}),
      joined({gzip_of(a), {0, 0, 0, 0}}),
      joined({gzip_of(a), {'x', 'y'}}),
      joined({gzip_of(a), {0x1f}}),
      joined({gzip_of(a), Bytes(second.begin(), second.begin() + 12)}),
  };
  for (const Bytes &in : bad) {
    EXPECT_NE(gunzipped(in).status, Z_OK) << in.size();
  }
}

TEST(Gunzip, MembersTogetherStillStopAtTheCapacity) {
  EXPECT_EQ(gunzipped(joined({gzip_of(Bytes(8, 1)), gzip_of(Bytes(8, 2))}), 16).status, Z_OK);
  EXPECT_NE(gunzipped(joined({gzip_of(Bytes(8, 1)), gzip_of(Bytes(9, 2))}), 16).status, Z_OK);
}

// The little-endian bytes of the full bitset of the items, from the oracle.
Bytes payload_of(const std::vector<uint64_t> &items) {
  Bytes bytes;
  for (uint64_t word : qern_test::knapsack_bitset(items)) {
    for (int b = 0; b < 8; ++b) {
      bytes.push_back(static_cast<unsigned char>(word >> (8 * b)));
    }
  }
  while (!bytes.empty() && bytes.back() == 0) {
    bytes.pop_back();
  }
  return bytes;
}

uint64_t total_of(const std::vector<uint64_t> &items) {
  uint64_t total = 0;
  for (uint64_t w : items) {
    total += w;
  }
  return total;
}

TEST(Payload, FitsItsOwnProblemOnly) {
  const std::vector<std::vector<uint64_t>> problems = {{}, {3, 5}, {7}, {64}, {1, 2, 40}, {8, 9}};
  for (const auto &items : problems) {
    for (const auto &other : problems) {
      const Bytes bytes = payload_of(other);
      const bool fits = payload_fits(bytes.data(), bytes.size(), total_of(items));
      EXPECT_EQ(fits, total_of(items) == total_of(other)) << items.size() << " " << other.size();
    }
  }
}

TEST(Payload, NeedsBitZeroBitTAndNothingAbove) {
  const std::vector<uint64_t> items = {3, 5, 64};  // T = 72: byte 9, bit 0
  const uint64_t total = total_of(items);
  const Bytes good = payload_of(items);
  ASSERT_TRUE(payload_fits(good.data(), good.size(), total));
  Bytes no_zero = good;
  no_zero[0] &= 0xFE;
  EXPECT_FALSE(payload_fits(no_zero.data(), no_zero.size(), total));
  Bytes no_top = good;
  no_top[total / 8] &= static_cast<unsigned char>(~(1u << (total % 8)));
  while (!no_top.empty() && no_top.back() == 0) {
    no_top.pop_back();
  }
  EXPECT_FALSE(payload_fits(no_top.data(), no_top.size(), total));
  Bytes above_in_byte = good;
  above_in_byte[total / 8] |= static_cast<unsigned char>(2u << (total % 8));
  EXPECT_FALSE(payload_fits(above_in_byte.data(), above_in_byte.size(), total));
  Bytes above_later = good;
  above_later.push_back(0x80);
  EXPECT_FALSE(payload_fits(above_later.data(), above_later.size(), total));
  EXPECT_FALSE(payload_fits(good.data(), 0, total));
}

// ---- Whole solves ---------------------------------------------------------------

int always_stop(void *) {
  return 1;
}

qern_settings unreachable_settings() {
  return qern_settings{0, "https://127.0.0.1:9", "key", nullptr, nullptr, nullptr, nullptr, nullptr,
                       0};
}

TEST(OnlineSolve, AStopCheckThatSaysStopEndsItWithoutAMessage) {
  const uint64_t items[] = {3, 5};
  uint64_t words[1] = {0};
  size_t count = 1;
  char err_buf[QERN_ERR_BUF_SIZE] = "untouched";
  const qern_stop stop{always_stop, nullptr};
  testing::internal::CaptureStdout();
  const qern_settings settings = unreachable_settings();
  const qern_status_t status =
      qern_online_solve(items, 2, words, &count, err_buf, &settings, &stop);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, QERN_STATUS_STOPPED);
  EXPECT_STREQ(err_buf, "untouched");
  EXPECT_EQ(count, 1u);
}

TEST(OnlineSolve, MemoryThatRunsOutEndsItWithAStatusAndAMessage) {
  const uint64_t items[] = {3, 5};
  const qern_stop stop{always_stop, nullptr};
  int failures = 0;
  for (long n = 0; n < 40; ++n) {
    uint64_t words[1] = {0};
    size_t count = 1;
    char err_buf[QERN_ERR_BUF_SIZE] = "";
    const qern_settings settings = unreachable_settings();
    testing::internal::CaptureStdout();
    qern_test::allocations_before_failure = n;
    const qern_status_t status =
        qern_online_solve(items, 2, words, &count, err_buf, &settings, &stop);
    qern_test::allocations_before_failure = -1;
    testing::internal::GetCapturedStdout();
    if (status == QERN_STATUS_NO_MEMORY) {
      ++failures;
      EXPECT_STREQ(err_buf, "[Local failure] not enough memory") << n;
    } else {
      EXPECT_EQ(status, QERN_STATUS_STOPPED) << n;
    }
  }
  EXPECT_GT(failures, 0);
  // The C entry point of the online solver reports it the same way.
  char err_buf[QERN_ERR_BUF_SIZE] = "";
  uint64_t words[1] = {0};
  size_t count = 1;
  testing::internal::CaptureStdout();
  qern_test::allocations_before_failure = 0;
  const qern_status_t status = _online_fetch_complete_subset_sum(items, 2, words, &count, err_buf);
  qern_test::allocations_before_failure = -1;
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, QERN_STATUS_NO_MEMORY);
  EXPECT_STREQ(err_buf, "[Local failure] not enough memory");
}

}  // namespace
