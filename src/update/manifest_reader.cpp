// Reading the release records from a reply body, on top of the streaming JSON reader.

#include "base/json_reader.h"
#include "update/manifest.h"

#include <algorithm>
#include <initializer_list>
#include <span>
#include <variant>
#include <vector>

namespace manifest {

namespace {

namespace json = base::json;
using json::Status;

// Where a field's value goes. The kind of pointer is the field's JSON type.
using Target = std::variant<std::string*, std::uint64_t*, std::optional<std::string>*,
                            std::optional<std::uint64_t>*, policy::Install*, policy::Calls*, policy::Download*,
                            std::optional<Release>*, std::optional<Required>*>;

// The two forms need separate flags: an object may leave out "release", but an array for the same
// record must have that element, even if it is null.
struct FieldSpec {
    std::string_view key;
    bool required;          // object form: a missing key is an error
    bool required_in_array; // array form: a missing element is an error
};

// Fixed description of a record type. Frames keep a pointer to it, so each spec must outlive the
// reading; the ones below are namespace constants.
struct RecordSpec {
    std::string_view expected;        // for "invalid type"
    std::string_view expected_length; // for "invalid length"
    std::span<const FieldSpec> fields;
};

// The position in this table is also the element position in the array form, the bit number in
// Frame::seen and the index into Frame::targets. A change of order here must be repeated in
// frame_for.
constexpr FieldSpec k_release_fields[] = {
    {"id", true, true},          {"version", true, true},  {"build", true, true},       {"platform", true, true},
    {"arch", true, true},        {"channel", true, true},  {"notes", false, false},    {"published_at", false, false},
    {"size", true, true},        {"sha256", true, true},   {"signature", true, true},  {"url", false, false},
    {"install", false, false},
};
constexpr FieldSpec k_latest_fields[] = {
    {"release", false, true},
    {"check_after", false, false},
    {"required", false, false},
};
constexpr FieldSpec k_required_fields[] = {
    {"after", false, false},
    {"calls", false, false},
    {"download", false, false},
};

// The element count in the text is written by hand and has to follow the table.
constexpr RecordSpec k_release{"struct Release", "struct Release with 13 elements", k_release_fields};
constexpr RecordSpec k_latest{"struct Latest", "struct Latest with 3 elements", k_latest_fields};
constexpr RecordSpec k_required{"struct Required", "struct Required with 3 elements", k_required_fields};

// Size of the longest table, the release one. make_frame copies its targets without a bounds
// check, so this must grow with that table; the bits of Frame::seen limit it to 32.
constexpr std::size_t k_max_fields = 13;

// One record being read: an object or an array, with where each of its fields goes.
struct Frame {
    const RecordSpec* spec = nullptr;
    // Pointers into the record being filled, which must stay at the same address while the frame
    // is open.
    std::array<Target, k_max_fields> targets{};
    json::Container form = json::Container::Object;
    std::size_t next_element = 0;          // array form
    std::optional<std::size_t> pending;    // object form: the field whose value comes next
    bool skip_pending = false;             // object form: the next value belongs to an unknown key
    std::uint32_t seen = 0;                // object form: bit per field read, null included
};

// Slots past the given targets keep null pointers. They are not reached, since indexes are bounded
// by the number of fields in the spec.
Frame make_frame(const RecordSpec& spec, std::initializer_list<Target> targets, json::Container form)
{
    Frame frame;
    frame.spec = &spec;
    std::copy(targets.begin(), targets.end(), frame.targets.begin());
    frame.form = form;
    return frame;
}

// Must list the members in the order of k_release_fields. Swapping two members of the same type,
// such as version and platform, would still compile and store each value in the wrong place.
Frame frame_for(Release& r, json::Container form)
{
    return make_frame(k_release,
                      {&r.id, &r.version, &r.build, &r.platform, &r.arch, &r.channel, &r.notes, &r.published_at,
                       &r.size, &r.sha256, &r.signature, &r.url, &r.install},
                      form);
}

Frame frame_for(Latest& l, json::Container form)
{
    return make_frame(k_latest, {&l.release, &l.check_after, &l.required}, form);
}

Frame frame_for(Required& r, json::Container form)
{
    return make_frame(k_required, {&r.after, &r.calls, &r.download}, form);
}

// A value as it arrives: a scalar, or the start of an object or array.
struct Value {
    // Null means that an object or array starts, and only then does container have a meaning.
    const json::Scalar* scalar = nullptr;
    json::Container container = json::Container::Object;

    bool is_null() const { return scalar && scalar->kind == json::Scalar::Kind::Null; }
    bool is_string() const { return scalar && scalar->kind == json::Scalar::Kind::String; }
    std::string describe() const { return scalar ? json::describe(*scalar) : json::describe(container); }
};

// Fills a Latest from the reader's events. on_key picks the field for an object, on_value sends a
// scalar or an opening container to its target, and on_end checks the record and closes it. The
// innermost open record is at the back of m_frames. For {"release":{"id":"a"}} the first start
// pushes the Latest frame, the key sets pending to 0, the second start pushes a Release frame, and
// its end fails because "version" is missing.
class RecordReader final : public json::Handler {
public:
    // Moves the result out, so it is meant for one call after a successful read; after a failure
    // the record may be half filled.
    Latest take() { return std::move(m_latest); }

    Status on_scalar(const json::Scalar& scalar) override { return on_value({&scalar}); }
    Status on_start(json::Container container) override { return on_value({nullptr, container}); }

    Status on_key(std::string_view key) override
    {
        // Keys inside a skipped value do not belong to the record at the back of the stack.
        if (m_skip_depth > 0)
            return {};
        Frame& frame = m_frames.back();
        const auto& fields = frame.spec->fields;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key != key)
                continue;
            // Field i owns bit i, so "build", at index 2, is tested with mask 4. The bit is set at
            // the key, before its value is known, so a null value counts as read too.
            if (frame.seen & (1u << i))
                return base::fail("duplicate field `" + std::string(key) + "`");
            frame.seen |= 1u << i;
            frame.pending = i;
            return {};
        }
        // pending stays empty for an unknown key; on_value sees this flag and drops the value.
        frame.skip_pending = true;
        return {};
    }

    Status on_end(json::Container) override
    {
        // The end of the outermost skipped container brings the depth back to 0, and the next
        // event belongs to the current record again.
        if (m_skip_depth > 0) {
            --m_skip_depth;
            return {};
        }
        // The check must come before pop_back, which destroys the frame it reads.
        Status finished = finish(m_frames.back());
        m_frames.pop_back();
        return finished;
    }

private:
    Status on_value(const Value& value)
    {
        if (m_skip_depth > 0) {
            // Only containers change the depth. For an unknown key with the value [1,{}] it goes
            // to 1 at the opening bracket, stays there for the number, rises to 2 at the brace and
            // then falls to 1 and 0.
            m_skip_depth += value.scalar ? 0 : 1;
            return {};
        }
        // No open record means this is the outermost value, which has to be an object or an array.
        if (m_frames.empty()) {
            if (value.scalar)
                return base::fail(json::invalid_type(value.describe(), k_latest.expected));
            m_frames.push_back(frame_for(m_latest, value.container));
            return {};
        }
        Frame& frame = m_frames.back();
        // A copy, because storing a record pushes a new frame and may move the vector's storage.
        // The frame reference must not be used after that.
        Target target;
        if (frame.form == json::Container::Object) {
            if (frame.skip_pending) {
                frame.skip_pending = false;
                m_skip_depth = value.scalar ? 0 : 1;
                return {};
            }
            // Relies on on_key having run just before, as a JSON object gives a key ahead of each
            // value. Clearing pending ties the key to this one value.
            target = frame.targets[*frame.pending];
            frame.pending.reset();
        } else {
            // An element past the last field: the array should have ended here.
            if (frame.next_element >= frame.spec->fields.size())
                return base::fail(std::string("trailing characters"));
            // A null element uses up its position like any other.
            target = frame.targets[frame.next_element++];
        }
        // The pointer type held in the target selects the store overload, and with it the JSON
        // type that is accepted.
        return std::visit([&](auto* field) { return store(field, value); }, target);
    }

    // Null is not a string, so "notes": null is an error although the key itself may be left out.
    static Status store(std::string* field, const Value& value)
    {
        if (!value.is_string())
            return base::fail(json::invalid_type(value.describe(), "a string"));
        field->assign(value.scalar->text);
        return {};
    }

    static Status store(std::uint64_t* field, const Value& value)
    {
        if (value.scalar && value.scalar->kind == json::Scalar::Kind::Unsigned) {
            *field = value.scalar->unsigned_value;
            return {};
        }
        // A negative integer has the right type but the wrong range, so -1 is reported as an
        // invalid value; a string or a container is an invalid type.
        if (value.scalar && value.scalar->kind == json::Scalar::Kind::Negative)
            return base::fail(json::invalid_value(value.describe(), "u64"));
        return base::fail(json::invalid_type(value.describe(), "u64"));
    }

    // Null empties the optional. Otherwise a default value is created in place and the overload
    // for the inner type fills it, so type errors read the same as for a plain field.
    template <typename T>
    static Status store(std::optional<T>* field, const Value& value)
    {
        if (value.is_null()) {
            field->reset();
            return {};
        }
        return store(&field->emplace(), value);
    }

    // An unknown word is not an error, since convert maps it to the fallback value; a value that
    // is not a string, null included, is.
    template <typename Policy>
    static Status store_policy(Policy* field, const Value& value, Policy (*convert)(std::string_view))
    {
        if (!value.is_string())
            return base::fail(json::invalid_type(value.describe(), "a string"));
        *field = convert(value.scalar->text);
        return {};
    }
    static Status store(policy::Install* field, const Value& value)
    {
        return store_policy(field, value, policy::to_install);
    }
    static Status store(policy::Calls* field, const Value& value) { return store_policy(field, value, policy::to_calls); }
    static Status store(policy::Download* field, const Value& value)
    {
        return store_policy(field, value, policy::to_download);
    }

    // Opens a nested record rather than finishing it: the value is created now, and the events
    // that follow fill it through the pushed frame. This is why the record overloads of store are
    // not static.
    template <typename Record>
    Status store_record(std::optional<Record>* field, const Value& value, const RecordSpec& spec)
    {
        if (value.is_null()) {
            field->reset();
            return {};
        }
        if (value.scalar)
            return base::fail(json::invalid_type(value.describe(), spec.expected));
        m_frames.push_back(frame_for(field->emplace(), value.container));
        return {};
    }
    // For the two record types these non-template overloads win over the optional template above,
    // which has no way to fill a record.
    Status store(std::optional<Release>* field, const Value& value) { return store_record(field, value, k_release); }
    Status store(std::optional<Required>* field, const Value& value)
    {
        return store_record(field, value, k_required);
    }

    // Fields that were not read keep the defaults the records were built with.
    static Status finish(const Frame& frame)
    {
        const auto& fields = frame.spec->fields;
        if (frame.form == json::Container::Object) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                // The first missing field in table order is the one reported.
                if (fields[i].required && !(frame.seen & (1u << i)))
                    return base::fail("missing field `" + std::string(fields[i].key) + "`");
            }
            return {};
        }
        // Only missing required elements matter. A release array may stop after 11 elements, as
        // url and install are optional, but one with 6 fails: notes and published_at may be
        // absent, yet size at index 8 may not.
        for (std::size_t i = frame.next_element; i < fields.size(); ++i) {
            if (fields[i].required_in_array)
                return base::fail("invalid length " + std::to_string(frame.next_element) + ", expected "
                                  + std::string(frame.spec->expected_length));
        }
        return {};
    }

    // Open frames point into this member, so the reader must not be copied or moved during a read.
    Latest m_latest;
    std::vector<Frame> m_frames;
    int m_skip_depth = 0; // objects and arrays open inside a skipped value
};

// Accepts every event, so the only errors left are those of the JSON reader itself.
class AnyValue final : public json::Handler {
public:
    Status on_scalar(const json::Scalar&) override { return {}; }
    Status on_start(json::Container) override { return {}; }
    Status on_key(std::string_view) override { return {}; }
    Status on_end(json::Container) override { return {}; }
};

} // namespace

base::Result<Latest, std::string> read_latest(std::string_view body)
{
    RecordReader reader;
    Status status = json::read(body, reader);
    if (!status.has_value())
        return base::fail(std::move(status).error());
    // Reached only on success, so a partly filled record does not get out.
    return reader.take();
}

base::Result<void, std::string> read_any_json(std::string_view body)
{
    AnyValue any;
    return json::read(body, any);
}

} // namespace manifest
