// anchors.json as the tool hook reads it on every tool call: through a
// compact form kept beside it ("anchors.lookup"), so that a call neither
// parses the whole index nor runs every rule of it.
//
// The compact form is derived: for each entry it holds the entry without
// its decisions, and for each decision the cheap tests that tell whether
// any of its rules or identifiers can apply to a file, and where the
// decision's own JSON text lies. It is owner-only and names the anchors.json
// it was made from (its size, its change and creation times and its file
// identity: that file is only ever replaced whole). Its head, each entry's
// part and each decision's text carry their own digests, so that a call
// checks what it reads and nothing more. One that does not match
// anchors.json, or whose digest or form is wrong where it is read, is never
// used: it is made again from anchors.json, which stays the only record
// (`anchors check`, `anchors sync` and `status` read it alone).
//
// The tests only narrow the decisions down; the decisions that pass (with
// every decision of the same number) go through the ordinary matching, so a
// file gets the same matches as against the whole index. A rule the tests
// cannot judge without the repository root or the home folder (absolute and
// "~" rules) and a rule naming the whole repository keep their decision in
// every time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anchors/anchor_index.hpp"
#include "base/pyjson.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

struct SystemContext;

inline constexpr std::string_view anchor_lookup_file_name = "anchors.lookup";

// The compact form's text for the parsed anchors.json and the file's
// identity text.
std::string compact_anchor_index_text(const JsonObject& anchors, std::string_view source);

class AnchorIndexReader {
public:
    // Nothing is read before the first question.
    explicit AnchorIndexReader(const SystemContext& context);
    ~AnchorIndexReader();
    AnchorIndexReader(const AnchorIndexReader&) = delete;
    AnchorIndexReader& operator=(const AnchorIndexReader&) = delete;

    // select_anchor_index over the held copies; the chosen entry comes
    // without its `decisions` (ask decisions_for).
    AnchorIndexSelection select(const std::vector<SignIn>& sign_ins, std::string_view remote, double now);

    // The decisions of the copy held for the repository under the sign-in
    // that can apply to the file (its path below the root, and the file
    // itself for the names its identifiers need), in index order: every
    // decision that matches it by any rule or identifier is among them.
    // Without the file, every decision with a name or ticket identifier is.
    JsonArray decisions_for(const SignIn& sign_in, std::string_view remote, std::string_view relative_path,
                            std::optional<std::string_view> file_path = std::nullopt);

    // Whether the compact form was made again by this reader (tests).
    bool rebuilt() const;

private:
    struct Held;
    const SystemContext& context_;
    std::unique_ptr<Held> held_;

    Held& held();
};

}  // namespace quorvanel
