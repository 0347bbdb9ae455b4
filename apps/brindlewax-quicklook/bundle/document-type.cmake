# The design document type, defined here once for both Info.plists and the
# Linux desktop files.
set(BW_DOCUMENT_TYPE_IDENTIFIER "com.brindlewax.design")
set(BW_DOCUMENT_EXTENSION "brindlewax")
set(BW_DOCUMENT_MIME_TYPE "application/x-brindlewax-design")
set(BW_DOCUMENT_DESCRIPTION "Brindlewax design document")
set(BW_BUNDLE_VERSION "${PROJECT_VERSION}")
