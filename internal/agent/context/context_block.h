// The pure pieces of the context a stage sees: the auto-recall block of
// long-term memory hits and the context block of a session (time header,
// digest of folded messages, newest messages). RuntimeCore::BuildContext and
// RuntimeCore::AutoRecallBlock (context/context_block.cpp) feed them.
//
// Constants and pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/context/compress.h"
#include "pkg/base/times.h"

namespace talven::memory {
struct RecallHit;
}

namespace talven::agent {

// The most hits of the auto-recall block, and its budget in characters.
inline constexpr int kAutoRecallMaxItems = 8;
inline constexpr size_t kAutoRecallBudget = 800;

std::string RenderRecallBlock(const std::vector<memory::RecallHit>& hits);

// The pure core of the context block: the header for now, the digest block
// (capped at max_len / 2 in characters and in bytes), then the newest
// messages that fit the rest of max_len bytes.
std::string RenderContextBlock(Time now, std::span<const MessageView> messages, int64_t folded,
                               std::string_view digest, int64_t max_len);

}  // namespace talven::agent
