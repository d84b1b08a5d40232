#include "toolkit/error_detail.h"

#include <cstddef>

namespace QARO_KBX {
namespace {

struct Message {
  int code;
  const char* sec;
  const char* key;
};

// The messages by error code. The last row also serves every code that is
// not listed. Code 43 belongs to "kbx" although its key speaks of netbackup.
constexpr Message kMessages[] = {
    {2, "kbx", "kbx_warn_incompatible_protocol"},
    {42, "common", "commfail"},
    {43, "kbx", "err_netbkp_not_enable"},
    {50, "netbackup", "err_ip_denied"},
    {207, "kbx", "err_reset_serviceconf"},
    {210, "kbx", "err_kbx_not_enable"},
    {211, "kbx", "err_not_admgrp"},
    {214, "kbx", "err_share_already_paired"},
    {215, "kbx", "err_exceed_max_client_num"},
    {216, "kbx", "kbx_note_encrypt_share_not_support"},
    {255, "netbackup", "netbkp_e_ssh_disconnected"},
    {44, "kbx", "err_connection_testing_fail"},
};

constexpr std::size_t kMessageCount = sizeof(kMessages) / sizeof(kMessages[0]);

const Message& FindMessage(int code) {
  for (std::size_t i = 0; i + 1 < kMessageCount; ++i) {
    if (kMessages[i].code == code) return kMessages[i];
  }
  return kMessages[kMessageCount - 1];
}

}  // namespace

Json::Value GenErr(int code, int line) {
  const Message& message = FindMessage(code);
  Json::Value detail(Json::objectValue);
  detail["line"] = line;
  detail["sec"] = message.sec;
  detail["key"] = message.key;
  return detail;
}

bool IsFail(QARO::APIResponse& response, int code) {
  if (code == 0) return false;
  response.SetError(code, Json::Value());
  return true;
}

}  // namespace QARO_KBX
