// The test process's way to the fakes: the application reaches them by their real host names
// through the system's proxy settings and trusts them through the default TLS configuration, so
// the tests point both at a CONNECT proxy and a test CA of their own.
#pragma once

#include <QStringList>

namespace kelvo::fakes {

class ConnectProxy;
class TestPki;

// Points the process's proxy settings at `proxy` (loopback stays direct) and its default TLS
// trust at `pki`'s CA.
void routeProcessThrough(const ConnectProxy& proxy, const TestPki& pki);

// An EC test PKI whose server certificate names `hosts`, in a folder of its own; kept for the
// life of the process (the application's network layer outlives any one test), the folder removed
// when the process exits.
TestPki* makeKeptPki(const QStringList& hosts);

// A listening CONNECT proxy kept for the life of the process, with the process routed through it
// to `pki`'s fakes.
ConnectProxy* makeKeptProxy(const TestPki& pki);

}  // namespace kelvo::fakes
