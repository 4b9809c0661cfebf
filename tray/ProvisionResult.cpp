/*
 * Turns a result code into its display name by using the code as the index into a table, so the
 * names must stand in the order of the enum.
 */
#include "tray/ProvisionResult.h"

#include <iterator>

namespace {

// By code.
constexpr const char* kNames[] = {
    "err: None",
    "err: MissingGuid",
    "err: MissingCName",
    "err: InvalidPassword",
    "err: InvalidAcctCookie",
    "err: MissingAcctCookie",
    "err: MissingPassword",
    "err: ProvisionFailed",
    "err: TokenNotFound",
    "err: MultipleEntriesFound",
    "err: Connection",
    "err: MissingUname",
    "err: NoInstallType",
    "err: BadParseInput",
    "err: RecordNotFound",
    "err: ExceedMaxRetries",
    "err: CreateAccountFailed",
    "err: InvalidFederationKey",
    "err: AccountDisabled",
};

// Codes 0 to 18 need 19 names. The check compares the count only, not the order.
static_assert(std::size(kNames) == kProvisionAccountDisabled + 1);

}  // namespace

const char* GetProvisionResultName(int code) {
  return code >= 0 && code < static_cast<int>(std::size(kNames)) ? kNames[code] : "Unknown";
}
