// expat over a ZIP member, in chunks, with an early stop.
#include "internal/doctext/xml_stream.h"

#include <expat.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace talven::doctext {

namespace {

// Takes what follows the last colon, so w:p gives p and a name without a colon stays whole.
std::string_view LocalName(const char* name) {
  std::string_view n(name);
  size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

struct ParserState {
  XML_Parser parser;
  XmlHandler* handler;
  bool stopped = false;
  bool any_element = false;

  void CheckDone() {
    if (!stopped && handler->Done()) {
      stopped = true;
      // XML_FALSE makes the stop final; the parse call then returns an error status, which
      // StreamXml tells from a real error by the stopped flag.
      XML_StopParser(parser, XML_FALSE);
    }
  }
};

void OnStart(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto* st = static_cast<ParserState*>(data);
  // expat may still deliver a callback after the stop, such as the end of an empty element, and
  // the handler must not see it.
  if (st->stopped) return;
  st->any_element = true;
  st->handler->Start(LocalName(name), attrs);
  st->CheckDone();
}

void OnEnd(void* data, const XML_Char* name) {
  auto* st = static_cast<ParserState*>(data);
  if (st->stopped) return;
  st->handler->End(LocalName(name));
  st->CheckDone();
}

void OnText(void* data, const XML_Char* s, int len) {
  auto* st = static_cast<ParserState*>(data);
  if (st->stopped) return;
  st->handler->Text(std::string_view(s, static_cast<size_t>(len)));
  st->CheckDone();
}

struct ParserDeleter {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

Error TokenError(XML_Parser p) {
  return Errorf("XML syntax error on line {}: {}", XML_GetCurrentLineNumber(p),
                XML_ErrorString(XML_GetErrorCode(p)));
}

}  // namespace

std::string_view XmlAttr(const char** attrs, std::string_view name) {
  for (size_t i = 0; attrs && attrs[i]; i += 2) {
    // The first match wins, so with both r:id and id present their order in the tag decides.
    if (LocalName(attrs[i]) == name) return attrs[i + 1];
  }
  return {};
}

Status StreamXml(ZipMember& member, XmlHandler& handler, uint64_t* budget) {
  // The encoding given here overrides the one named in the XML declaration.
  std::unique_ptr<XML_ParserStruct, ParserDeleter> owner(XML_ParserCreate("UTF-8"));
  if (!owner) return Fail(Error::New("XML parser: out of memory"));
  XML_Parser p = owner.get();
  ParserState st{p, &handler};
  XML_SetUserData(p, &st);
  XML_SetElementHandler(p, OnStart, OnEnd);
  XML_SetCharacterDataHandler(p, OnText);

  constexpr size_t kChunk = 64 * 1024;
  while (!st.stopped) {
    // Leaving without a final parse call keeps elements still open at this point from being
    // reported as an error.
    if (*budget == 0) return OK();
    void* buf = XML_GetBuffer(p, static_cast<int>(kChunk));
    if (!buf) return Fail(TokenError(p));
    // Capping the read at the budget keeps the subtraction below from wrapping around.
    size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, *budget));
    auto n = member.Read(static_cast<char*>(buf), want);
    if (!n) return Fail(n.error());
    *budget -= *n;
    // An empty read marks the end of the member, and the final parse call lets expat report
    // elements left open.
    bool last = *n == 0;
    if (XML_ParseBuffer(p, static_cast<int>(*n), last) == XML_STATUS_ERROR) {
      if (st.stopped) return OK();
      // Input without any element is an empty document, not a damaged one.
      if (!st.any_element && XML_GetErrorCode(p) == XML_ERROR_NO_ELEMENTS) return OK();
      return Fail(TokenError(p));
    }
    if (last) return OK();
  }
  return OK();
}

}  // namespace talven::doctext
