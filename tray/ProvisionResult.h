// The outcome of the first-run provisioning: 0 success, 1 to 18 the failures, each with the
// display name the welcome window shows. Constant data; thread-safe.
#pragma once

enum ProvisionResult {
  kProvisionNone = 0,
  kProvisionMissingGuid = 1,
  kProvisionMissingCName = 2,
  kProvisionInvalidPassword = 3,
  kProvisionInvalidAcctCookie = 4,
  kProvisionMissingAcctCookie = 5,
  kProvisionMissingPassword = 6,
  kProvisionProvisionFailed = 7,
  kProvisionTokenNotFound = 8,
  kProvisionMultipleEntriesFound = 9,
  kProvisionConnection = 10,
  kProvisionMissingUname = 11,
  kProvisionNoInstallType = 12,
  kProvisionBadParseInput = 13,
  kProvisionRecordNotFound = 14,
  kProvisionExceedMaxRetries = 15,
  kProvisionCreateAccountFailed = 16,
  kProvisionInvalidFederationKey = 17,
  kProvisionAccountDisabled = 18,
};

// "err: None" for 0 to "err: AccountDisabled" for 18; "Unknown" for any other code.
const char* GetProvisionResultName(int code);
