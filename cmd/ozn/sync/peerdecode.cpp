#include "cmd/ozn/sync/peerdecode.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <utility>
#include <vector>

#include "cmd/ozn/json/jsonread.h"
#include "zolt/string.h"

namespace ozn::peerdecode {

namespace {

namespace json = boost::json;
using boost::system::error_code;

constexpr size_t kNone = static_cast<size_t>(-1);
// Texts this long or shorter live inside their std::string and cost no block of their own.
constexpr size_t kInlineText = 15;
// Every member name a decoder asks for is shorter; a longer key is never kept whole.
constexpr size_t kKeyKept = 16;

bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = zolt::UTF8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// What one decode may still store, and whether it passed a bound.
class Budget {
 public:
  explicit Budget(size_t answerBytes) : left_(keptBudget(answerBytes)) {}
  // Counts bytes about to be stored; false (and over()) when they do not fit.
  bool charge(size_t bytes) {
    if (bytes > left_) {
      over_ = true;
      return false;
    }
    left_ -= bytes;
    return true;
  }
  // Bytes charged for a text that turned out to live inside its std::string.
  void refund(size_t bytes) { left_ += bytes; }
  // A count bound was passed.
  void exceed() { over_ = true; }
  bool over() const { return over_; }

 private:
  size_t left_;
  bool over_ = false;
};

// What a member or element turned out to be, as far as its reader is concerned.
enum class Kind : unsigned char { kAbsent, kNull, kWrong, kValue };

class Container;

// Where one JSON value is read. By default every value but null is of the wrong type and a
// container's contents are skipped.
class Slot {
 public:
  virtual ~Slot() = default;
  // The value is an object or an array: where its members or elements go, or null to skip them.
  virtual Container* objectBegin() {
    kind = Kind::kWrong;
    return nullptr;
  }
  virtual Container* arrayBegin() {
    kind = Kind::kWrong;
    return nullptr;
  }
  // The value is a string: its bytes arrive in one or more parts, then its end.
  virtual void textPart(std::string_view) {}
  virtual void textEnd() { kind = Kind::kWrong; }
  // A number or a boolean.
  virtual void scalar() { kind = Kind::kWrong; }
  void null() { kind = Kind::kNull; }
  // The value is complete (for a container: its last member or element has been read).
  virtual void ended() {}

  Kind kind = Kind::kAbsent;
};

// An object's members or an array's elements.
class Container {
 public:
  virtual ~Container() = default;
  // The slot for the value of the member named key, or null to skip it.
  virtual Slot* member(std::string_view) { return nullptr; }
  // The slot for the next element, or null to skip it.
  virtual Slot* element() { return nullptr; }
};

// Which member of an object named like name is read: the last one named exactly so, else the
// first spelling that matches it without regard to ASCII case, with the last value given under
// that spelling (an object keeps one value per key, at the place of its first occurrence).
class Choice {
 public:
  explicit Choice(std::string_view name) : name_(name) {}
  void reset() {
    exact_ = false;
    folded_.reset();
  }
  // True when the member named key now gives the value (replacing what earlier ones gave).
  bool take(std::string_view key) {
    if (key == name_) {
      exact_ = true;
      return true;
    }
    if (exact_ || !zolt::EqualFoldASCII(key, name_)) return false;
    if (!folded_) {
      folded_.emplace(key);
      return true;
    }
    return key == *folded_;
  }

 private:
  std::string_view name_;
  bool exact_ = false;
  std::optional<std::string> folded_;
};

// The slot, emptied for the member whose value now replaces what it held.
template <class S>
Slot* fresh(S& slot) {
  slot.reset();
  return &slot;
}

// An object read for one member (the rest skipped): a document's top level, or a value inside one.
template <class S>
class OneMember final : public Slot, public Container {
 public:
  template <class... Args>
  explicit OneMember(std::string_view name, Args&&... args)
      : value(std::forward<Args>(args)...), name_(name) {}
  void reset() {
    kind = Kind::kAbsent;
    name_.reset();
    value.reset();
  }
  Container* objectBegin() override {
    kind = Kind::kValue;
    return this;
  }
  Slot* member(std::string_view key) override { return name_.take(key) ? fresh(value) : nullptr; }

  S value;

 private:
  Choice name_;
};

// Feeds the parser's events to the slots. The frames follow the open containers; a skipped one
// has no container.
class Handler {
 public:
  static constexpr size_t max_array_size = static_cast<size_t>(-1);
  static constexpr size_t max_object_size = static_cast<size_t>(-1);
  static constexpr size_t max_string_size = static_cast<size_t>(-1);
  static constexpr size_t max_key_size = static_cast<size_t>(-1);

  Handler(Slot& root, Budget& budget) : root_(&root), budget_(budget) {
    frames_.reserve(jsonread::kMaxDepth + 1);
    key_.reserve(3 * (kKeyKept + 1));
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code& ec) { return open(false, ec); }
  bool on_object_end(size_t, error_code& ec) { return close(ec); }
  bool on_array_begin(error_code& ec) { return open(true, ec); }
  bool on_array_end(size_t, error_code& ec) { return close(ec); }
  bool on_key_part(json::string_view s, size_t, error_code&) {
    keyPart(s);
    return true;
  }
  bool on_key(json::string_view s, size_t, error_code& ec) {
    keyPart(s);
    // Names are matched as the reader of a document tree sees them, repaired.
    if (!isValidUTF8(key_)) key_ = zolt::ValidUTF8(key_);
    Container* c = frames_.back().container;
    pending_ = c ? c->member(key_) : nullptr;
    key_.clear();
    return check(ec);
  }
  bool on_string_part(json::string_view s, size_t, error_code& ec) {
    if (!inText_) {
      text_ = next();
      inText_ = true;
    }
    if (text_) text_->textPart(std::string_view(s.data(), s.size()));
    return check(ec);
  }
  bool on_string(json::string_view s, size_t n, error_code& ec) {
    on_string_part(s, n, ec);
    inText_ = false;
    if (Slot* t = std::exchange(text_, nullptr)) {
      t->textEnd();
      t->ended();
    }
    return check(ec);
  }
  bool on_number_part(json::string_view, error_code&) { return true; }
  bool on_int64(int64_t, json::string_view, error_code& ec) { return scalar(ec); }
  bool on_uint64(uint64_t, json::string_view, error_code& ec) { return scalar(ec); }
  bool on_double(double, json::string_view, error_code& ec) { return scalar(ec); }
  bool on_bool(bool, error_code& ec) { return scalar(ec); }
  bool on_null(error_code& ec) {
    if (Slot* s = next()) {
      s->null();
      s->ended();
    }
    return check(ec);
  }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  struct Frame {
    Container* container;
    Slot* slot;
    bool array;
  };

  // The slot of the value that begins now: the document's, the member's just named, or the
  // array's next element's.
  Slot* next() {
    if (frames_.empty()) return std::exchange(root_, nullptr);
    Frame& f = frames_.back();
    if (f.array) return f.container ? f.container->element() : nullptr;
    return std::exchange(pending_, nullptr);
  }
  bool open(bool array, error_code& ec) {
    Slot* s = next();
    Container* c = s ? (array ? s->arrayBegin() : s->objectBegin()) : nullptr;
    frames_.push_back({c, s, array});
    return check(ec);
  }
  bool close(error_code& ec) {
    const Frame f = frames_.back();
    frames_.pop_back();
    if (f.slot) f.slot->ended();
    return check(ec);
  }
  bool scalar(error_code& ec) {
    if (Slot* s = next()) {
      s->scalar();
      s->ended();
    }
    return check(ec);
  }
  // Keeps one byte more than any name asked for, so a longer key matches none of them.
  void keyPart(json::string_view s) {
    const size_t room = kKeyKept + 1 - key_.size();
    key_.append(s.data(), std::min(room, s.size()));
  }
  // Stops the parse once the decode passed a bound.
  bool check(error_code& ec) {
    if (!budget_.over()) return true;
    ec = json::error::exception;
    return false;
  }

  Slot* root_;
  Budget& budget_;
  std::vector<Frame> frames_;
  Slot* pending_ = nullptr;
  Slot* text_ = nullptr;
  bool inText_ = false;
  std::string key_;
};

// Reads text into root; false when it is not exactly one JSON value or passed a bound. The
// grammar is checked first, to any depth and without recursion, by the tree reader's own check;
// the parser then reads its copy where one is needed (lone surrogate escapes, nesting past the
// bound, exponents past any double), so both readers see the same values.
bool parseInto(std::string_view text, Slot& root, Budget& budget) {
  json::parse_options opts;
  opts.max_depth = jsonread::kMaxDepth;
  opts.allow_invalid_utf8 = true;  // repaired as the texts are stored
  try {
    std::string prepared;
    if (!jsonread::prepare(text, prepared)) return false;
    const std::string_view input = prepared.empty() ? text : std::string_view(prepared);
    json::basic_parser<Handler> parser(opts, root, budget);
    error_code ec;
    const size_t n = parser.write_some(false, input.data(), input.size(), ec);
    return !ec && n == input.size() && !budget.over();
  } catch (const std::exception&) {
    return false;  // out of memory
  }
}

// The bytes of the value of the index-th member of the object that text, valid JSON, is.
std::string_view memberValue(std::string_view text, size_t index) {
  size_t i = 0;
  const auto space = [&] {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
      ++i;
  };
  const auto skipString = [&] {
    for (++i; i < text.size() && text[i] != '"'; ++i)
      if (text[i] == '\\') ++i;
    ++i;
  };
  const auto skipValue = [&] {
    if (i >= text.size()) return;
    if (text[i] == '"') return skipString();
    if (text[i] == '{' || text[i] == '[') {
      size_t depth = 0;
      while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
          skipString();
          continue;
        }
        ++i;
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) return;
      }
      return;
    }
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
           text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r')
      ++i;
  };
  space();
  ++i;  // {
  for (size_t k = 0; i < text.size(); ++k) {
    space();
    skipString();
    space();
    ++i;  // :
    space();
    const size_t start = i;
    skipValue();
    if (k == index) return text.substr(start, std::min(i, text.size()) - start);
    space();
    ++i;  // ,
  }
  return {};
}

// A text member: its value, or "" for absent, null and wrong-typed ones.
class TextSlot : public Slot {
 public:
  explicit TextSlot(Budget& budget) : budget_(budget) {}
  void reset() {
    kind = Kind::kAbsent;
    std::exchange(text, std::string());
  }
  void textPart(std::string_view s) override {
    if (budget_.charge(s.size())) text.append(s);
  }
  void textEnd() override {
    kind = Kind::kValue;
    if (!isValidUTF8(text)) {
      std::string fixed = zolt::ValidUTF8(text);
      if (!budget_.charge(fixed.size())) return;
      budget_.refund(text.size());
      text = std::move(fixed);
    }
    if (text.size() <= kInlineText) budget_.refund(text.size());
  }
  // The text, leaving the slot empty.
  std::string take() { return std::exchange(text, std::string()); }

  std::string text;

 protected:
  Budget& budget_;
};

// A list-of-text member: each element's text in order; a null element reads as "", one of
// another type as "" and a failure.
class TextListSlot final : public Slot, public Container {
 public:
  // texts counts the texts of the record being built, across lists.
  TextListSlot(Budget& budget, size_t& texts) : budget_(budget), texts_(texts), item_(*this) {}
  void reset() {
    kind = Kind::kAbsent;
    failed = false;
    std::exchange(list, std::vector<std::string>());
  }
  Container* arrayBegin() override {
    kind = Kind::kValue;
    return this;
  }
  Slot* element() override {
    item_.reset();
    return &item_;
  }

  std::vector<std::string> list;
  bool failed = false;

 private:
  class Item final : public TextSlot {
   public:
    explicit Item(TextListSlot& owner) : TextSlot(owner.budget_), owner_(owner) {}
    void ended() override { owner_.add(*this); }

   private:
    TextListSlot& owner_;
  };

  void add(Item& item) {
    if (++texts_ > kMaxRecordTexts || !budget_.charge(sizeof(std::string))) {
      budget_.exceed();
      return;
    }
    if (item.kind == Kind::kWrong) failed = true;
    list.push_back(item.take());
  }

  Budget& budget_;
  size_t& texts_;
  Item item_;
};

// ---- The node's name resource: {"records":[{"type":T,"ns":N,"address":A,"txt":[...]},...]}

class RecordsSlot;

class EntrySlot final : public Slot, public Container {
 public:
  EntrySlot(RecordsSlot& owner, Budget& budget, size_t& texts)
      : type(budget), ns(budget), address(budget), txt(budget, texts), owner_(owner) {}
  Container* objectBegin() override {
    kind = Kind::kValue;
    for (Choice* c : {&typeName_, &nsName_, &addressName_, &txtName_})
      c->reset();
    type.reset();
    ns.reset();
    address.reset();
    txt.reset();
    return this;
  }
  Slot* member(std::string_view key) override {
    if (typeName_.take(key)) return fresh(type);
    if (nsName_.take(key)) return fresh(ns);
    if (addressName_.take(key)) return fresh(address);
    if (txtName_.take(key)) return fresh(txt);
    return nullptr;
  }
  void ended() override;

  TextSlot type, ns, address;
  TextListSlot txt;

 private:
  RecordsSlot& owner_;
  Choice typeName_{"type"}, nsName_{"ns"}, addressName_{"address"}, txtName_{"txt"};
};

class RecordsSlot final : public Slot, public Container {
 public:
  explicit RecordsSlot(Budget& budget) : budget_(budget), entry_(*this, budget, texts_) {}
  void reset() {
    kind = Kind::kAbsent;
    std::exchange(record, NameRecord());
    hasRecords = false;
  }
  Container* arrayBegin() override {
    kind = Kind::kValue;
    return this;
  }
  Slot* element() override {
    if (++entries_ > kMaxRecordEntries) budget_.exceed();
    entry_.kind = Kind::kAbsent;
    return &entry_;
  }

  // A complete entry object adds what its type selects; other types add nothing.
  void apply(EntrySlot& e) {
    const std::string& type = e.type.text;
    if (type == "NS") {
      add(record.NS, e.ns);
    } else if (type == "GLUE4") {
      add(record.A, e.address);
    } else if (type == "GLUE6") {
      add(record.AAAA, e.address);
    } else if (type == "TXT") {
      // Counted and charged as the list was read.
      for (std::string& t : e.txt.list)
        record.TXT.push_back(std::move(t));
    } else {
      return;
    }
    hasRecords = true;
  }

  NameRecord record;
  bool hasRecords = false;

 private:
  void add(std::vector<std::string>& to, TextSlot& from) {
    if (++texts_ > kMaxRecordTexts || !budget_.charge(sizeof(std::string))) {
      budget_.exceed();
      return;
    }
    to.push_back(from.take());
  }

  Budget& budget_;
  // Counted over the whole answer, replaced candidates included: they are bounds on work too.
  size_t texts_ = 0;
  size_t entries_ = 0;
  EntrySlot entry_;
};

void EntrySlot::ended() {
  if (kind == Kind::kValue) owner_.apply(*this);
}

// ---- The daemon's listing: {"result":{"aliases":[{"alias":N,"address":A,"comment":C},...]}}

class AliasListSlot;

class AliasSlot final : public Slot, public Container {
 public:
  AliasSlot(AliasListSlot& owner, Budget& budget)
      : alias(budget), address(budget), comment(budget), owner_(owner) {}
  Container* objectBegin() override {
    kind = Kind::kValue;
    for (Choice* c : {&aliasName_, &addressName_, &commentName_})
      c->reset();
    alias.reset();
    address.reset();
    comment.reset();
    return this;
  }
  Slot* member(std::string_view key) override {
    if (aliasName_.take(key)) return fresh(alias);
    if (addressName_.take(key)) return fresh(address);
    if (commentName_.take(key)) return fresh(comment);
    return nullptr;
  }
  void ended() override;

  TextSlot alias, address, comment;

 private:
  AliasListSlot& owner_;
  Choice aliasName_{"alias"}, addressName_{"address"}, commentName_{"comment"};
};

class AliasListSlot final : public Slot, public Container {
 public:
  // answerBytes: the size of the answer read, which bounds what the list can take.
  AliasListSlot(Budget& budget, size_t answerBytes)
      : budget_(budget), answerBytes_(answerBytes), item_(*this, budget) {}
  void reset() {
    kind = Kind::kAbsent;
    failed = false;
    std::exchange(list, ChainAliasList());
  }
  Container* arrayBegin() override {
    kind = Kind::kValue;
    // Room for as many aliases as the answer can hold ({} and a comma each) and their texts,
    // so the list is never copied as it grows; untouched, the room costs nothing resident.
    list.reserve(answerBytes_, std::min(kMaxAliases, answerBytes_ / 3 + 1));
    return this;
  }
  Slot* element() override {
    item_.kind = Kind::kAbsent;
    return &item_;
  }

  void add(AliasSlot& a) {
    if (a.kind == Kind::kWrong) {
      failed = true;  // the list is not used at all: nothing more to keep
      return;
    }
    const bool null = a.kind == Kind::kNull;
    const std::string_view name = null ? std::string_view() : a.alias.text;
    const std::string_view address = null ? std::string_view() : a.address.text;
    const std::string_view comment = null ? std::string_view() : a.comment.text;
    // The texts were charged as they came, less the short ones a string holds inline; the list
    // keeps every byte of them and their place.
    size_t more = ChainAliasList::cost(name.size(), address.size(), comment.size()) - name.size() -
                  address.size() - comment.size();
    for (const std::string_view t : {name, address, comment})
      if (t.size() <= kInlineText) more += t.size();
    if (++count_ > kMaxAliases || !budget_.charge(more)) {
      budget_.exceed();
      return;
    }
    if (!null)
      for (const TextSlot* t : {&a.alias, &a.address, &a.comment})
        if (t->kind == Kind::kWrong) failed = true;
    list.push_back(ChainAliasView{name, address, comment});
    // The texts are in the list now: the slots' copies go, so only one alias is held twice.
    for (TextSlot* t : {&a.alias, &a.address, &a.comment})
      t->reset();
  }

  ChainAliasList list;
  bool failed = false;

 private:
  Budget& budget_;
  const size_t answerBytes_;
  size_t count_ = 0;  // over the whole answer, as RecordsSlot counts
  AliasSlot item_;
};

void AliasSlot::ended() {
  owner_.add(*this);
}

// ---- The RPC envelope and the tree root.

// Any value at all; only where it lies matters.
class AnySlot final : public Slot {
 public:
  Container* objectBegin() override {
    kind = Kind::kValue;
    return nullptr;
  }
  Container* arrayBegin() override {
    kind = Kind::kValue;
    return nullptr;
  }
  void textEnd() override { kind = Kind::kValue; }
  void scalar() override { kind = Kind::kValue; }
};

class EnvelopeRoot final : public Slot, public Container {
 public:
  Container* objectBegin() override {
    kind = Kind::kValue;
    return this;
  }
  Slot* member(std::string_view key) override {
    const size_t index = members_++;
    if (!resultName_.take(key)) return nullptr;
    chosen = index;
    return &result_;
  }

  size_t chosen = kNone;  // which member gives the result

 private:
  Choice resultName_{"result"};
  AnySlot result_;
  size_t members_ = 0;
};

}  // namespace

std::optional<std::string> rpcResult(std::string_view body) {
  try {
    Budget budget(body.size());
    EnvelopeRoot root;
    if (!parseInto(body, root, budget) || root.kind != Kind::kValue || root.chosen == kNone)
      return std::nullopt;
    return std::string(memberValue(body, root.chosen));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<MemberText> memberText(std::string_view doc, std::string_view name) {
  try {
    Budget budget(doc.size());
    OneMember<TextSlot> root(name, budget);
    if (!parseInto(doc, root, budget)) return std::nullopt;
    MemberText out;
    out.failed = root.kind == Kind::kWrong || root.value.kind == Kind::kWrong;
    if (root.value.kind == Kind::kValue) out.value = root.value.take();
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<MemberTexts> memberTextList(std::string_view doc, std::string_view name) {
  try {
    Budget budget(doc.size());
    size_t texts = 0;
    OneMember<TextListSlot> root(name, budget, texts);
    if (!parseInto(doc, root, budget)) return std::nullopt;
    MemberTexts out;
    out.failed = root.kind == Kind::kWrong || root.value.kind == Kind::kWrong || root.value.failed;
    out.values = std::move(root.value.list);
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string treeRoot(std::string_view rawResult) {
  auto text = memberText(rawResult, "treeroot");
  return text ? std::move(text->value) : std::string();
}

std::optional<NameRecord> nameResource(std::string_view name, std::string_view rawResult) {
  try {
    Budget budget(rawResult.size());
    OneMember<RecordsSlot> root("records", budget);
    if (!parseInto(rawResult, root, budget)) return std::nullopt;
    if (root.kind != Kind::kValue || !root.value.hasRecords) return std::nullopt;
    NameRecord rec = std::exchange(root.value.record, NameRecord());
    rec.Name = std::string(name);
    return rec;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<ChainAliasList> chainAliases(std::string_view body) {
  try {
    Budget budget(body.size());
    OneMember<OneMember<AliasListSlot>> root("result", "aliases", budget, body.size());
    if (!parseInto(body, root, budget) || root.kind == Kind::kWrong) return std::nullopt;
    if (root.kind != Kind::kValue) return ChainAliasList();  // null document
    const auto& result = root.value;
    if (result.kind == Kind::kWrong) return std::nullopt;
    if (result.kind != Kind::kValue) return ChainAliasList();
    AliasListSlot& aliases = root.value.value;
    if (aliases.kind == Kind::kWrong || aliases.failed) return std::nullopt;
    return std::move(aliases.list);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace ozn::peerdecode
