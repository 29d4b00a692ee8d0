#pragma once

#include <string_view>

namespace browser_bridge {

// What a message from the extension is to the relay.
enum class MessageKind {
  dropped,   // not one JSON object with a string member "t": never forwarded
  message,   // an object with a string "t" other than "hello": forwarded byte for byte
  greeting,  // "t" is "hello": rewritten before it is forwarded
};

// Classifies one message from the extension (one frame's payload) without building a document.
// It accepts exactly the texts that json::parseMessage accepts (strict JSON, valid UTF-8, no
// trailing data, no raw 0x00 byte anywhere, nested at most json::maxDepth deep; a number that
// overflows a double counts as null) whose value is an object with a string member "t"; a
// repeated "t" counts with its last value, as in the parsed document. Thread-safe.
MessageKind classifyMessage(std::string_view payload);

}  // namespace browser_bridge
