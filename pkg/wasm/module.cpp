// Module::Compile: decode to wabt's IR, validate, refuse what a plug-in may
// not have, cap the limits, add the interrupt checks, write the module back
// and read it into the interpreter's form.
#include <exception>
#include <utility>

#include "pkg/wasm/rep.h"
#include "wabt/binary-reader-ir.h"
#include "wabt/binary-reader.h"
#include "wabt/binary-writer.h"
#include "wabt/cast.h"
#include "wabt/error-formatter.h"
#include "wabt/interp/binary-reader-interp.h"
#include "wabt/ir.h"
#include "wabt/stream.h"
#include "wabt/validator.h"

namespace talven::wasm {

bool operator==(const FuncSig& a, const FuncSig& b) {
  return a.params == b.params && a.results == b.results;
}

// Types beyond the four numeric ones become kOther, so signatures differing only in, say, funcref
// against externref compare equal.
ValueType FromWabt(wabt::Type t) {
  switch (t) {
    case wabt::Type::I32:
      return ValueType::kI32;
    case wabt::Type::I64:
      return ValueType::kI64;
    case wabt::Type::F32:
      return ValueType::kF32;
    case wabt::Type::F64:
      return ValueType::kF64;
    default:
      return ValueType::kOther;
  }
}

Module::Module(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
Module::~Module() = default;
const std::vector<Import>& Module::imports() const { return rep_->imports; }

namespace {

std::string FirstError(const wabt::Errors& errors, const char* fallback) {
  if (errors.empty()) return fallback;
  return errors.front().message;
}

// Adds one to every function index at or above `from`: the check import sits
// just after the guest's own function imports.
class IndexShifter {
 public:
  IndexShifter(wabt::Index from, wabt::Index check) : from_(from), check_(check) {}

  void Shift(wabt::Var* v) const {
    // With from_ = 2, index 1 stays and 2 becomes 3. A Var held by name has no number to move.
    if (v->is_index() && v->index() >= from_) v->set_index(v->index() + 1);
  }

  // Shifts function references in `exprs`; with `checks`, also puts a call of
  // the check at the head of every loop body.
  void Walk(wabt::ExprList* exprs, bool checks) const {
    for (wabt::Expr& e : *exprs) {
      // call_indirect needs no case: it goes through a table, whose entries Instrument renumbers
      // in the element segments.
      switch (e.type()) {
        case wabt::ExprType::Call:
          Shift(&wabt::cast<wabt::CallExpr>(&e)->var);
          break;
        case wabt::ExprType::ReturnCall:
          Shift(&wabt::cast<wabt::ReturnCallExpr>(&e)->var);
          break;
        case wabt::ExprType::RefFunc:
          Shift(&wabt::cast<wabt::RefFuncExpr>(&e)->var);
          break;
        case wabt::ExprType::Block:
          Walk(&wabt::cast<wabt::BlockExpr>(&e)->block.exprs, checks);
          break;
        case wabt::ExprType::Loop: {
          wabt::ExprList* body = &wabt::cast<wabt::LoopExpr>(&e)->block.exprs;
          Walk(body, checks);
          // The check goes in after the walk. Put in first, its own index, equal to from_, would
          // be shifted too, and the loop would call the guest's first own function instead.
          if (checks) body->push_front(CheckCall());
          break;
        }
        case wabt::ExprType::If: {
          auto* i = wabt::cast<wabt::IfExpr>(&e);
          Walk(&i->true_.exprs, checks);
          Walk(&i->false_, checks);
          break;
        }
        case wabt::ExprType::Try: {
          auto* t = wabt::cast<wabt::TryExpr>(&e);
          Walk(&t->block.exprs, checks);
          for (wabt::Catch& c : t->catches) Walk(&c.exprs, checks);
          break;
        }
        default:
          break;
      }
    }
  }

  std::unique_ptr<wabt::Expr> CheckCall() const {
    return std::make_unique<wabt::CallExpr>(wabt::Var(check_, wabt::Location()));
  }

 private:
  wabt::Index from_;
  wabt::Index check_;
};

// Inserts the check import (a function of no parameters and no results) after
// the guest's function imports and calls it at every function entry and loop
// header. Every function index of the module is renumbered to match: calls,
// function references, element segments, global initialisers, exports and
// the start function; function names move with their functions.
void Instrument(wabt::Module* m) {
  auto type_field = std::make_unique<wabt::TypeModuleField>();
  type_field->type = std::make_unique<wabt::FuncType>();
  // Taken before the append, so it names the new type; adding at the end leaves existing type
  // indices unchanged.
  wabt::Index type_index = static_cast<wabt::Index>(m->types.size());
  m->AppendField(std::move(type_field));

  auto import = std::make_unique<wabt::FuncImport>();
  import->module_name = kCheckModule;
  import->field_name = kCheckName;
  import->func.decl.has_func_type = true;
  import->func.decl.type_var = wabt::Var(type_index, wabt::Location());
  // fields takes ownership of the import; imports and funcs keep plain pointers to it, so raw is
  // taken before the move.
  wabt::FuncImport* raw = import.get();
  // The count of function imports is the first index after them: with two, the check becomes
  // function 2 and the guest's old function 2 becomes 3.
  wabt::Index check = m->num_func_imports;
  m->fields.push_back(std::make_unique<wabt::ImportModuleField>(std::move(import)));
  m->imports.push_back(raw);
  // Imports must precede defined functions in this list, so the check is inserted rather than
  // appended.
  m->funcs.insert(m->funcs.begin() + check, &raw->func);
  // Counted before the loop below, which starts at the first defined function; otherwise it would
  // give the check import a body.
  ++m->num_func_imports;

  IndexShifter shifter(check, check);
  for (size_t i = m->num_func_imports; i < m->funcs.size(); ++i) {
    wabt::Func* f = m->funcs[i];
    shifter.Walk(&f->exprs, true);
    // Added after the walk for the same reason as in loops. Recursion is caught here, as it enters
    // a function on each round without needing a loop header.
    f->exprs.push_front(shifter.CheckCall());
  }
  // No checks in here: initialisers are constant expressions, in which a call is not valid.
  for (wabt::Global* g : m->globals) shifter.Walk(&g->init_expr, false);
  for (wabt::ElemSegment* seg : m->elem_segments) {
    shifter.Walk(&seg->offset, false);
    for (wabt::ExprList& el : seg->elem_exprs) shifter.Walk(&el, false);
  }
  for (wabt::Export* e : m->exports) {
    // Exports of memories, tables and globals number separate index spaces and stay as they are.
    if (e->kind == wabt::ExternalKind::Func) shifter.Shift(&e->var);
  }
  for (wabt::Var* s : m->starts) shifter.Shift(s);
}

// Memories and tables: refuse an imported memory, cap each maximum and
// refuse a minimum above the cap.
bool CapLimits(wabt::Module* m, const CompileOptions& opts, std::string* error) {
  for (const wabt::Import* imp : m->imports) {
    if (imp->kind() == wabt::ExternalKind::Memory) {
      *error = "imported memory " + imp->module_name + "." + imp->field_name + " is not supported";
      return false;
    }
  }
  auto cap = [](wabt::Limits* l, uint64_t limit, const char* what, std::string* error) {
    // A limit of 0 means no cap. With a limit of 256, a minimum of 300 is refused, a maximum of
    // 1000 or none becomes 256, and a maximum of 100 stays.
    if (limit == 0) return true;
    if (l->initial > limit) {
      *error = std::string(what) + " minimum of " + std::to_string(l->initial) +
               " exceeds the limit of " + std::to_string(limit);
      return false;
    }
    // A missing maximum would let the guest grow up to the format's own bound, so one is written
    // in.
    if (!l->has_max || l->max > limit) {
      l->has_max = true;
      l->max = limit;
    }
    return true;
  };
  for (wabt::Memory* mem : m->memories) {
    if (!cap(&mem->page_limits, opts.max_memory_pages, "memory", error)) return false;
  }
  for (wabt::Table* t : m->tables) {
    if (!cap(&t->elem_limits, opts.max_table_elements, "table", error)) return false;
  }
  return true;
}

// Describes the first count imports; the check import comes last and is left out this way. Kinds
// other than functions keep an empty signature.
std::vector<Import> GuestImports(const wabt::interp::ModuleDesc& desc, size_t count) {
  std::vector<Import> out;
  for (size_t i = 0; i < count; ++i) {
    const wabt::interp::ImportType& t = desc.imports[i].type;
    Import imp{t.module, t.name, ExternKind::kFunc, {}};
    switch (t.type->kind) {
      case wabt::ExternalKind::Func: {
        auto* ft = wabt::cast<wabt::interp::FuncType>(t.type.get());
        for (wabt::Type p : ft->params) imp.sig.params.push_back(FromWabt(p));
        for (wabt::Type r : ft->results) imp.sig.results.push_back(FromWabt(r));
        break;
      }
      case wabt::ExternalKind::Table:
        imp.kind = ExternKind::kTable;
        break;
      case wabt::ExternalKind::Memory:
        imp.kind = ExternKind::kMemory;
        break;
      case wabt::ExternalKind::Global:
        imp.kind = ExternKind::kGlobal;
        break;
      case wabt::ExternalKind::Tag:
        imp.kind = ExternKind::kTag;
        break;
    }
    out.push_back(std::move(imp));
  }
  return out;
}

// The order of stages matters: limits are capped on a validated module, and the checks are added
// after both, so errors up to there speak of the guest's own indices. The interpreter's form is
// built from the rewritten bytes, not from data. On failure error is set and null returned.
std::shared_ptr<const Module> CompileImpl(const uint8_t* data, size_t size,
                                          const CompileOptions& opts, std::string* error) {
  wabt::Features features;
  wabt::Errors errors;
  // The same options serve both reads. Names are read and written back so that they survive the
  // rewrite; a damaged custom section does not refuse the module.
  wabt::ReadBinaryOptions read(features, nullptr, /*read_debug_names=*/true,
                               /*stop_on_first_error=*/true,
                               /*fail_on_custom_section_error=*/false);
  wabt::Module ir;
  if (wabt::Failed(wabt::ReadBinaryIr("module", data, size, read, &errors, &ir))) {
    *error = FirstError(errors, "malformed module");
    return nullptr;
  }
  if (wabt::Failed(wabt::ValidateModule(&ir, &errors, wabt::ValidateOptions(features)))) {
    *error = FirstError(errors, "invalid module");
    return nullptr;
  }
  if (!CapLimits(&ir, opts, error)) return nullptr;
  // Counted before Instrument adds its import; otherwise Instantiate would demand a host function
  // for the check.
  size_t guest_imports = ir.imports.size();
  if (opts.instrument) Instrument(&ir);

  wabt::MemoryStream out;
  wabt::WriteBinaryOptions write(features, /*canonicalize_lebs=*/true, /*relocatable=*/false,
                                 /*write_debug_names=*/true);
  if (wabt::Failed(wabt::WriteBinaryModule(&out, &ir, write))) {
    *error = "cannot rewrite module";
    return nullptr;
  }
  const std::vector<uint8_t>& bytes = out.output_buffer().data;
  auto rep = std::make_unique<Module::Rep>();
  rep->instrumented = opts.instrument;
  if (wabt::Failed(wabt::interp::ReadBinaryInterp("module", bytes.data(), bytes.size(), read,
                                                  &errors, &rep->desc))) {
    *error = FirstError(errors, "cannot load module");
    return nullptr;
  }
  rep->imports = GuestImports(rep->desc, guest_imports);
  return std::make_shared<const Module>(std::move(rep));
}

}  // namespace

std::shared_ptr<const Module> Module::Compile(const uint8_t* data, size_t size,
                                              const CompileOptions& opts, std::string* error) {
  // Exceptions end here as null with a message, including those not derived from std::exception.
  try {
    return CompileImpl(data, size, opts, error);
  } catch (const std::exception& e) {
    *error = e.what();
  } catch (...) {
    *error = "unexpected failure";
  }
  return nullptr;
}

}  // namespace talven::wasm
