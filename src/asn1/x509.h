// Internal view of a DER X.509 certificate for the accessors and the PKCS#12
// parser.
#pragma once

#include <cstddef>
#include <cstdint>

#include "asn1/der.h"
#include "varnex/vxasn1.h"

// Elements of one certificate; an element the certificate lacks is all zeros.
struct X509View {
  uint32_t version;  // 0 for version 1, 2 for version 3
  DerItem serialNumber;
  DerItem signature;
  DerItem issuer;
  DerItem notAfter;
  DerItem notBefore;
  DerItem subject;
  DerItem subjectPublicKeyInfo;
  DerItem issuerUniqueID;
  DerItem subjectUniqueID;
  DerItem extensions;
  DerItem signatureAlgorithm;
  DerItem signatureValue;
  // Items the view's elements are read from (their parents).
  DerItem certificate;
  DerItem tbs;
  DerItem validity;
};

// Parses the certificate (DER only: indefinite lengths are refused) into view.
// Bytes after the certificate are ignored. Returns 1 or 0.
int x509_whole(const uint8_t* cert, size_t length, X509View* view);
