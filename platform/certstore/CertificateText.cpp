/*
 * Turns pasted certificate text into one parsed certificate, choosing the reader from the text
 * itself. If "-----BEGIN " occurs anywhere, only the PEM path runs. Otherwise all ASCII white
 * space is removed, and the rest is decoded first as hexadecimal and then as Base64; the first
 * form that parses as a certificate wins. Every failure ends in a fixed Spanish message that
 * quotes none of the input.
 */
#include "platform/certstore/CertificateText.h"

#include <algorithm>
#include <optional>
#include <string>

#include "platform/Error.h"

namespace zentrika::platform {
namespace {

constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kPemDashes = "-----";
constexpr std::string_view kCertificateLabel = "CERTIFICATE";

bool IsAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

Error Unreadable() {
    return Error::Format(
        "El texto no es un certificado X.509 válido (se admite PEM, Base64 o hexadecimal).");
}

// The certificate whose DER encoding `decode` yields; none when it fails to decode or parse.
template <class Decode>
std::optional<crypto::X509Certificate> TryDer(Decode&& decode) {
    // Only Error becomes none, so a failed decode or parse lets the caller try the next form;
    // other exception types still propagate.
    try {
        return crypto::X509Certificate::FromDer(decode());
    } catch (const Error&) {
        return std::nullopt;
    }
}

crypto::X509Certificate ParsePem(std::string_view text, std::size_t begin) {
    // The search starts after the first marker, so any later block, such as a private key pasted
    // after the certificate, rejects the whole text instead of being ignored.
    if (text.find(kPemBegin, begin + kPemBegin.size()) != std::string_view::npos) {
        throw Error::Format(
            "El texto contiene más de un bloque PEM; se esperaba un único certificado.");
    }
    const std::size_t labelStart = begin + kPemBegin.size();
    const std::size_t labelEnd = text.find(kPemDashes, labelStart);
    if (labelEnd == std::string_view::npos) throw Unreadable();
    // The label must be exactly CERTIFICATE: "-----BEGIN TRUSTED CERTIFICATE-----" yields the
    // label "TRUSTED CERTIFICATE" and is refused here.
    if (text.substr(labelStart, labelEnd - labelStart) != kCertificateLabel) {
        throw Error::Format("El bloque PEM no contiene un certificado X.509.");
    }
    try {
        // The whole text, surrounding lines included, goes to FromPem; its errors are replaced by
        // the generic message, so nothing from the text reaches the caller.
        return crypto::X509Certificate::FromPem(text);
    } catch (const Error&) {
        throw Unreadable();
    }
}

}  // namespace

crypto::X509Certificate ParseCertificateText(std::string_view text) {
    if (const auto begin = text.find(kPemBegin); begin != std::string_view::npos) {
        return ParsePem(text, begin);
    }
    std::string compact;
    compact.reserve(text.size());
    std::copy_if(text.begin(), text.end(), std::back_inserter(compact),
                 [](char c) { return !IsAsciiSpace(c); });
    if (compact.empty()) throw Error::Format("El texto del certificado está vacío.");

    // Hexadecimal digits are also Base64 characters: try the stricter form first. A Base64
    // DER certificate starts with "MI", so it is never mistaken for hexadecimal.
    if (compact.size() % 2 == 0 && std::all_of(compact.begin(), compact.end(), IsHexDigit)) {
        // Hex needs an even digit count: "3082" decodes to two bytes, while five hex characters
        // skip straight to Base64.
        if (auto certificate = TryDer([&] { return crypto::FromHex(compact); })) {
            return std::move(*certificate);
        }
    }
    // Also reached when hex-looking text fails to parse, since every hex digit is a valid Base64
    // character too.
    if (auto certificate = TryDer([&] { return crypto::Base64Decode(compact); })) {
        return std::move(*certificate);
    }
    throw Unreadable();
}

}  // namespace zentrika::platform
