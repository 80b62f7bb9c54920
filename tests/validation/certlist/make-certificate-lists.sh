#!/usr/bin/env bash
# Makes the signed certificate lists and printer documents the list tests read: a list signed by
# the build's code signer (whose chain runs into the test root) and its variants (re-indented,
# one certificate or SignedInfo byte changed, a second "Certificates" or "Signature", a DTD,
# "Signature" first, another root as signer, the test PKI's ZOV signer), and tinyxml2's own
# printed form of every printer document.
# Usage: make-certificate-lists.sh <pki-dir> <out-dir> <tool> <printer-documents-dir>
set -euo pipefail
pki=$1 out=$2 tool=$3 documents=$4
keys=$out/keys
mkdir -p "$keys" "$out/printed"
quiet() { "$@" >/dev/null 2>&1; }
if [ ! -f "$keys/done" ]; then
    # A self-signed signer no store holds.
    quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout "$keys/other.key" -out "$keys/other.pem" -days 3650 \
        -subj "/CN=QEL List Other Signer"
    # The certificates the list carries: a small one, and one of exactly 1200 bytes (its comment
    # extension is sized to fit).
    quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout "$keys/item.key" -out "$keys/small.pem" -days 3650 \
        -subj "/CN=QEL List Item One"
    openssl x509 -in "$keys/small.pem" -outform DER -out "$keys/small.der"
    pad=100
    for _ in 1 2 3 4; do
        comment=$(head -c "$pad" /dev/zero | tr '\0' 'x')
        quiet openssl req -x509 -key "$keys/item.key" -out "$keys/large.pem" -days 3650 -subj "/CN=QEL List Item Two" \
            -addext "nsComment=$comment" -set_serial 7
        openssl x509 -in "$keys/large.pem" -outform DER -out "$keys/large.der"
        size=$(stat -c %s "$keys/large.der")
        [ "$size" -eq 1200 ] && break
        pad=$((pad + 1200 - size))
    done
    [ "$(stat -c %s "$keys/large.der")" -eq 1200 ] || { echo "cannot size the 1200-byte certificate" >&2; exit 1; }
    rm -f "$keys"/*.csr
    touch "$keys/done"
fi

template=$out/template.xml
cat > "$template" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<Package>
  <Certificates>
    <Certificate Name="QEL List Item One">
      <Privilege>PRIVILEGE_IOCTL</Privilege>
      <Privilege>PRIVILEGE_ZOV</Privilege>
      <Data>
$(openssl base64 -in "$keys/small.der")
      </Data>
    </Certificate>
    <!-- skipped: not a certificate -->
    <Note>ignored</Note>
    <Certificate Name="QEL List Item Two &amp; more">
      <Privilege>PRIVILEGE_IOCTL</Privilege>
      <Privilege>PRIVILEGE_ZOV</Privilege>
      <Privilege>PRIVILEGE_NONE</Privilege>
      <Privilege>PRIVILEGE_UNKNOWN</Privilege>
      <Data>$(openssl base64 -A -in "$keys/large.der")</Data>
    </Certificate>
  </Certificates>
  <Signature>
    <SignedInfo>
      <Reference URI="#Certificates">
        <DigestValue sha256=""/>
      </Reference>
      <SignatureMethod Algorithm="pkcs7-detached"/>
    </SignedInfo>
    <SignatureValue/>
  </Signature>
</Package>
XML

# seal <template> <cert> <key> <out>
seal() {
    local in=$1 cert=$2 key=$3 dest=$4 tmp=$out/tmp
    "$tool" certificates "$in" "$tmp.certs"
    "$tool" set-digest "$in" "$(sha256sum "$tmp.certs" | cut -d' ' -f1)" "$tmp.xml" "$tmp.signedinfo"
    # Without signed attributes: Wine checks a signature over them without comparing their
    # message digest with the data.
    openssl cms -sign -binary -noattr -in "$tmp.signedinfo" -signer "$cert" -inkey "$key" -outform DER -out "$tmp.p7s"
    "$tool" set-signature "$tmp.xml" "$tmp.p7s" "$dest"
    rm -f "$tmp".*
}
seal "$template" "$pki/cs.pem" "$pki/cs.key" "$out/good.xml"
seal "$template" "$keys/other.pem" "$keys/other.key" "$out/other-signer.xml"
seal "$template" "$pki/zov-cs.pem" "$pki/zov-cs.key" "$out/zov-signer.xml"

python3 - "$out" <<'PY'
import re, sys
out = sys.argv[1]
good = open(f"{out}/good.xml", encoding="utf-8").read()
def write(name, text):
    assert text != good, name
    open(f"{out}/{name}.xml", "w", encoding="utf-8", newline="").write(text)
start, end = good.index("<Certificates>"), good.index("</Certificates>") + len("</Certificates>")
certificates = good[start:end]
signature = good[good.index("<Signature>"):good.index("</Signature>") + len("</Signature>")]
# Tabs and carriage returns for the indentation the printer wrote.
write("reindented", good[:start] + re.sub(r"\n +", "\r\n\t\t ", certificates) + good[end:])
data = certificates.index("<Data>") + 40
changed = certificates[:data] + ("B" if certificates[data] != "B" else "C") + certificates[data + 1:]
write("changed-certificate", good[:start] + changed + good[end:])
write("changed-signedinfo", good.replace("pkcs7-detached", "pkcs7-detachex"))
write("second-certificates", good[:end] + "\n    " + certificates.replace("QEL List Item One", "Unsigned") + good[end:])
write("second-signature", good.replace(signature, signature + "\n    " + signature))
write("dtd", good.replace("<Package>", '<!DOCTYPE Package [<!ENTITY item "QEL">]>\n<Package>', 1))
write("signature-first", good.replace(certificates, "@C@").replace(signature, certificates).replace("@C@", signature))
write("wrapped", good.replace("<Package>", "<Wrapper><Package>", 1).replace("</Package>", "</Package></Wrapper>"))
PY

mkdir -p "$out/documents"
cp "$documents"/*.xml "$out/documents/"
for document in "$documents"/*.xml; do
    "$tool" print "$document" "$out/printed/$(basename "$document" .xml).printed"
done
touch "$out/.done"
