// GenErr over the whole code table and codes outside it; IsFail against the
// development host's response.
#include "toolkit/error_detail.h"

#include <gtest/gtest.h>

#include <climits>

#include "devhost/webapi/dev_webapi.h"

namespace QARO_KBX {
namespace {

constexpr const char* kFallbackKey = "err_connection_testing_fail";

TEST(GenErrTest, NamesTheMessageOfEachCode) {
  static const struct {
    const char* name;
    int code;
    int line;
    const char* sec;
    const char* key;
  } kCases[] = {
      {"2", 2, 10, "kbx", "kbx_warn_incompatible_protocol"},
      {"42", 42, 11, "common", "commfail"},
      {"43 is kbx, not netbackup", 43, 12, "kbx", "err_netbkp_not_enable"},
      {"44", 44, 13, "kbx", kFallbackKey},
      {"50", 50, 14, "netbackup", "err_ip_denied"},
      {"207", 207, 15, "kbx", "err_reset_serviceconf"},
      {"210", 210, 16, "kbx", "err_kbx_not_enable"},
      {"211", 211, 17, "kbx", "err_not_admgrp"},
      {"214", 214, 18, "kbx", "err_share_already_paired"},
      {"215", 215, 19, "kbx", "err_exceed_max_client_num"},
      {"216", 216, 20, "kbx", "kbx_note_encrypt_share_not_support"},
      {"255", 255, 21, "netbackup", "netbkp_e_ssh_disconnected"},
      // Codes without a message of their own.
      {"0", 0, 7, "kbx", kFallbackKey},
      {"-1", -1, 1, "kbx", kFallbackKey},
      {"45", 45, 1, "kbx", kFallbackKey},
      {"300", 300, 1, "kbx", kFallbackKey},
      {"-255 is not 255", -255, 1, "kbx", kFallbackKey},
      {"INT_MIN", INT_MIN, 1, "kbx", kFallbackKey},
      {"INT_MAX", INT_MAX, 1, "kbx", kFallbackKey},
      {"handler: request missing", 101, 1, "kbx", kFallbackKey},
      {"handler: offset or limit refused", 402, 1, "kbx", kFallbackKey},
      {"handler: out of memory", 403, 1, "kbx", kFallbackKey},
      {"handler: host listing failed", 600, 1, "kbx", kFallbackKey},
      {"reader: value absent", 114, 1, "kbx", kFallbackKey},
      {"reader: wrong type", 401, 1, "kbx", kFallbackKey},
      // Lines are stored as given.
      {"line 0", 2, 0, "kbx", "kbx_warn_incompatible_protocol"},
      {"negative line", 42, -5, "common", "commfail"},
      {"line INT_MIN", 255, INT_MIN, "netbackup", "netbkp_e_ssh_disconnected"},
      {"line INT_MAX", 0, INT_MAX, "kbx", kFallbackKey},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json::Value want(Json::objectValue);
    want["line"] = c.line;
    want["sec"] = c.sec;
    want["key"] = c.key;

    const Json::Value got = GenErr(c.code, c.line);
    EXPECT_EQ(got, want) << got.toStyledString();
    EXPECT_TRUE(got["line"].isInt());
    EXPECT_EQ(got.size(), 3u);
  }
}

TEST(IsFailTest, ZeroIsSuccessAndLeavesTheResponseAlone) {
  devhost::Response response;
  EXPECT_FALSE(IsFail(response, 0));
  EXPECT_EQ(response.outcome(), devhost::Response::Outcome::kNone);
  EXPECT_EQ(response.refused(), 0);
}

TEST(IsFailTest, EveryOtherCodeBecomesTheErrorWithANullDetail) {
  static const struct {
    const char* name;
    int code;
  } kCases[] = {
      {"-1", -1},
      {"reader: value absent", 114},
      {"reader: wrong type", 401},
      {"code with a message", 42},
      {"INT_MIN", INT_MIN},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    devhost::Response response;
    EXPECT_TRUE(IsFail(response, c.code));
    EXPECT_EQ(response.outcome(), devhost::Response::Outcome::kError);
    EXPECT_EQ(response.error_code(), c.code);
    EXPECT_TRUE(response.error_detail().isNull());
    EXPECT_EQ(response.refused(), 0);
  }
}

}  // namespace
}  // namespace QARO_KBX
