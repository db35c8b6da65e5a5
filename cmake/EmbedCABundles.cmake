# Compiles the two built-in certificate-authority bundles ("eng", "prod") into
# the program from the PEM files named by LUMATRACE_CA_BUNDLE_ENG and
# LUMATRACE_CA_BUNDLE_PROD. Sets LUMATRACE_CA_BUNDLE_SOURCES.
set(LUMATRACE_CA_BUNDLE_SOURCES "")
