#pragma once

#include <QByteArray>

#include <filesystem>
#include <optional>

#include "platform/basics/SystemError.h"

// Machine-scope data protection: data sealed here can be opened by the account that holds the
// machine key (the service) on this machine (and this instance), and by no other machine. The seal is AES-256-GCM under a random 32-byte
// machine key that the first protection creates; an optional entropy value is bound into the seal,
// so a blob opens only with the entropy it was made with (no entropy is the empty value).
//
// The blob is opaque to callers: a version byte, the nonce, the ciphertext and the tag.
namespace veltrix::platform::protection {

// The machine key file: owned by the account that created it (the service) and readable by that
// account only (0600 in a 0700 folder, created so).
std::filesystem::path machineKeyPath();

// Narrows a key file and folder that an earlier version left readable by every account to their
// owner (nothing to do without them). False, with `error` set, when this account cannot: they
// belong to another account, or the key path is a link.
bool restrictMachineKey(SystemError& error);

// Whether the key file is this account's and readable by other accounts (an earlier version's
// mode): whoever copied it then can open every secret sealed under it, so narrowing it is not
// enough (see replaceMachineKey).
bool machineKeyExposed();

// Replaces the machine key with a new random one (written to a private temporary file that is
// renamed over the old one, the folder flushed). Blobs sealed before no longer open: the caller
// opens them first and seals them again afterwards.
bool replaceMachineKey(SystemError& error);

// Seals `data`. Creates the machine key on first use. Nothing on failure, with `error` set: the
// key file cannot be read, is not a 32-byte regular file that only its owner may write, or
// cannot be created.
std::optional<QByteArray> protect(const QByteArray& data, const QByteArray& entropy, SystemError& error);

// Opens a blob made by `protect` with the same entropy on this machine. Nothing on failure, with
// `error` set: EBADMSG when the blob is malformed, was made under another key or with other
// entropy, or was altered. Never creates a key. The caller wipes the returned clear data.
std::optional<QByteArray> unprotect(const QByteArray& blob, const QByteArray& entropy, SystemError& error);

}  // namespace veltrix::platform::protection
