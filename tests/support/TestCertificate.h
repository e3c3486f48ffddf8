#pragma once
// The certificate of the scripted server's TLS mode. A test that talks to it over https trusts
// it for the whole process with trustTestCertificate(), before its first connection.

class QSslCertificate;
class QSslKey;

namespace fixture {

QSslCertificate testCertificate();
QSslKey testKey();
/// Adds the test certificate to the trusted ones of every connection made after the call.
void trustTestCertificate();

} // namespace fixture
