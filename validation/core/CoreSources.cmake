# The portable sources of the signature-validation library: no Windows header, fixed-width types
# and little-endian loads from bytes, so the same files build for the DLL and natively for the
# fuzz tree (tests/validation/fuzz). Paths are relative to this folder.
set(QEL_VALIDATION_CORE_SOURCES
    Base64Decoder.cpp
    CatalogCache.cpp
    BoundedText.cpp
    CertificateList.cpp
    DerReader.cpp
    DriverReplies.cpp
    EmbeddedStoreTable.cpp
    LinkReplyReader.cpp
    PeImageHash.cpp
    PeReader.cpp
    SharedCacheRecord.cpp
    SignedDataReader.cpp
    TextFormatter.cpp
    VersionResource.cpp
    ValidationTrace.cpp
    XmlPrinter.cpp
    XmlTree.cpp)
