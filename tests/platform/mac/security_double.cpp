// The Security framework's certificates, SSL policies and trust evaluation on the recording
// runtime, answering as the test scripted.

#include "platform/mac/core_foundation_double.h"

#include "platform/mac/security.h"

using objc_double::Object;
using objc_double::Runtime;
using namespace cf_double::detail;

namespace cf_double {

// Gives out the live script, so what a test writes here steers the calls that follow. Creating a
// trust files an evaluation, and evaluating that trust later marks the same entry in the shared
// records.
SecurityScript& security() { return records().security; }

// Returns a copy, so a list taken before a further call does not show what that call adds or
// marks.
std::vector<Evaluation> evaluations() { return records().evaluations; }

} // namespace cf_double

namespace {

id as_id(const void* reference) { return static_cast<id>(const_cast<void*>(reference)); }

} // namespace

extern "C" {

SecCertificateRef SecCertificateCreateWithData(CFAllocatorRef, CFDataRef data)
{
    // The call is entered in the record before its arguments are checked, and each way out closes
    // it through end() with the result it returns.
    const std::size_t call = begin("SecCertificateCreateWithData", {"NULL", show(data)});
    const Object* bytes = use(data, "SecCertificateCreateWithData", "CFData");
    // Counts attempts, not successes: a refused certificate uses up its index too. With unreadable
    // holding 1, the second of three calls fails and the first and third succeed.
    const std::size_t index = records().certificates_made++;
    if (!bytes || records().security.unreadable.count(index)) {
        end(call, "NULL");
        return nullptr;
    }
    Object* certificate = make("SecCertificate");
    certificate->bytes = bytes->bytes;
    end(call, certificate->label);
    return reinterpret_cast<SecCertificateRef>(certificate);
}

SecPolicyRef SecPolicyCreateSSL(Boolean server, CFStringRef hostname)
{
    const std::size_t call = begin("SecPolicyCreateSSL", {server ? "true" : "false", show(hostname)});
    // A null hostname is allowed and skips the check that use() makes for a real reference.
    const Object* host = hostname ? use(hostname, "SecPolicyCreateSSL", "CFString") : nullptr;
    if (records().security.policy_fails) {
        end(call, "NULL");
        return nullptr;
    }
    Object* policy = make("SecPolicy");
    policy->text = host ? host->text : "";
    // Stored as a bool because SecTrustCreateWithCertificates reads it with any_cast<bool>; a
    // stored Boolean, an unsigned char, would make that cast throw.
    policy->values["server"] = server != 0;
    end(call, policy->label);
    return reinterpret_cast<SecPolicyRef>(policy);
}

OSStatus SecTrustCreateWithCertificates(CFTypeRef certificates, CFTypeRef policies, SecTrustRef* trust)
{
    const std::size_t call = begin("SecTrustCreateWithCertificates", {show(certificates), show(policies)});
    cf_double::Evaluation evaluation;
    // No type is asked for, since the argument may be an array or a single certificate. A single
    // one is treated as a list of one below.
    Object* list = use(certificates, "SecTrustCreateWithCertificates");
    const Object* policy = use(policies, "SecTrustCreateWithCertificates", "SecPolicy");
    if (list) {
        const std::vector<id> items = list->isa->name == "CFArray" ? list->items : std::vector<id>{list};
        for (id item : items)
            if (const Object* certificate = use(item, "SecTrustCreateWithCertificates", "SecCertificate"))
                evaluation.certificates.push_back(certificate->bytes);
    }
    if (policy) {
        evaluation.host = policy->text;
        evaluation.server = std::any_cast<bool>(policy->values.at("server"));
    }
    const cf_double::SecurityScript& script = records().security;
    // A failing status normally leaves *trust unwritten and files no evaluation. With
    // failed_create_hands_object set, the code goes on, hands out an object and still returns the
    // failing status.
    if (script.create_status != 0 && !script.failed_create_hands_object) {
        end(call, std::to_string(script.create_status));
        return script.create_status;
    }
    Object* made = make("SecTrust");
    if (list && policy) {
        // The trust holds its own references, so the caller may release the certificates and the
        // policy once this returns.
        Runtime::get().retain(as_id(certificates));
        Runtime::get().retain(as_id(policies));
        made->links["retained:certificates"] = as_id(certificates);
        made->links["retained:policies"] = as_id(policies);
    }
    // Taken before the push, so the size is the index the new evaluation will have: 0 for the
    // first trust, 1 for the second. SecTrustEvaluateWithError finds the entry by it.
    made->values["evaluation"] = records().evaluations.size();
    records().evaluations.push_back(std::move(evaluation));
    *trust = reinterpret_cast<SecTrustRef>(made);
    end(call, std::to_string(script.create_status) + " " + made->label);
    return script.create_status;
}

bool SecTrustEvaluateWithError(SecTrustRef trust, CFErrorRef* error)
{
    const std::size_t call = begin("SecTrustEvaluateWithError", {show(trust)});
    Object* evaluated = use(trust, "SecTrustEvaluateWithError", "SecTrust");
    // Returns before touching *error, unlike the ordinary refusal below.
    if (!evaluated) {
        end(call, "false");
        return false;
    }
    records().evaluations.at(std::any_cast<std::size_t>(evaluated->values.at("evaluation"))).evaluated = true;
    const cf_double::SecurityScript& script = records().security;
    if (script.trusted) {
        if (error)
            *error = nullptr;
        end(call, "true");
        return true;
    }
    // A refusal without a scripted error still returns false but sets *error to null, so callers
    // can be tested against a failure that gives no reason.
    if (error)
        *error = script.refusal ? reinterpret_cast<CFErrorRef>(cf_double::error(*script.refusal)) : nullptr;
    end(call, "false " + (error ? show(*error) : std::string("NULL")));
    return false;
}

} // extern "C"
