// The tool "verify_quote": the argument checks, the workspace path rules and
// the policy, then the verification over the first 1 MiB of the source.
#include "internal/agent/runtime.h"
#include "internal/agent/tools/builtin_tools.h"
#include "internal/agent/tools/file_tools.h"
#include "internal/agent/tools/quote.h"
#include "pkg/base/text.h"

namespace talven::agent {

Result<std::string> VerifyQuoteTool(const FileDeps& files, const Context& ctx,
                                    const ToolArgs& args) {
  const std::string quote = json::GetString(args, "quote").value_or("");
  if (text::TrimSpace(quote).empty()) {
    return Fail("verify_quote: missing required argument \"quote\"");
  }
  if (auto refusal = ValidateQuoteArg(quote)) return Fail("verify_quote: " + *refusal);
  auto p = ResolveToolPath(files, json::GetString(args, "path").value_or(""));
  if (!p) return Fail(p.error().Wrap("verify_quote"));
  if (auto st = CheckFilePath(files, ctx, policy::kFileRead, *p, policy::kRiskLow); !st) {
    return Fail(st.error().Wrap(fmt::format("verify_quote: {}", *p)));
  }
  auto source = ReadFileWindow(*p, 0, kVerifyQuoteMaxBytes);
  if (!source) return Fail(source.error().Wrap("verify_quote"));
  // The reader's closing note is ours, not the source's: it is never compared.
  return VerifyQuote(source->text, quote, *p, source->cut);
}

}  // namespace talven::agent
