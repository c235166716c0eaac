// Streams one ZIP member through the expat XML token reader, calling a
// handler per element start, element end and piece of character data.
// Element names reach the handler as their local part (any prefix dropped).
// Owned by one call; not shared.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/doctext/zip_reader.h"
#include "pkg/base/error.h"

namespace talven::doctext {

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  // attrs: expat's null-terminated name/value array.
  virtual void Start(std::string_view name, const char** attrs) {}
  virtual void End(std::string_view name) {}
  virtual void Text(std::string_view data) {}
  // Checked after every callback: true ends the reading early, without error.
  virtual bool Done() const { return false; }
};

// The value of attribute `name` (matched by local part), or "" when absent.
std::string_view XmlAttr(const char** attrs, std::string_view name);

// Reads the member to its end, or until the handler is done, or until
// *budget bytes of XML were read (the budget is shared by the parts of one
// document and is decreased by what this call reads; running out ends the
// reading like the end of the member). Fails on a read error of the member or
// a token error of the XML.
Status StreamXml(ZipMember& member, XmlHandler& handler, uint64_t* budget);

}  // namespace talven::doctext
