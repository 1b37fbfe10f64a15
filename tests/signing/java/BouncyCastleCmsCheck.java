import java.io.IOException;
import java.io.PrintStream;
import java.math.BigInteger;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.security.Provider;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collection;
import java.util.Collections;
import java.util.List;
import org.bouncycastle.asn1.ASN1ObjectIdentifier;
import org.bouncycastle.asn1.cms.Attribute;
import org.bouncycastle.asn1.cms.AttributeTable;
import org.bouncycastle.asn1.cms.CMSAttributes;
import org.bouncycastle.asn1.cms.Time;
import org.bouncycastle.asn1.ess.ESSCertIDv2;
import org.bouncycastle.asn1.ess.SigningCertificateV2;
import org.bouncycastle.asn1.nist.NISTObjectIdentifiers;
import org.bouncycastle.asn1.pkcs.PKCSObjectIdentifiers;
import org.bouncycastle.asn1.x500.X500Name;
import org.bouncycastle.asn1.x509.GeneralName;
import org.bouncycastle.asn1.x509.IssuerSerial;
import org.bouncycastle.cert.X509CertificateHolder;
import org.bouncycastle.cms.CMSProcessableByteArray;
import org.bouncycastle.cms.CMSSignedData;
import org.bouncycastle.cms.SignerInformation;
import org.bouncycastle.cms.jcajce.JcaSimpleSignerInfoVerifierBuilder;
import org.bouncycastle.jce.provider.BouncyCastleProvider;
import org.bouncycastle.util.Store;

/**
 * Verifies detached CMS signatures the way a Java server with Bouncy Castle
 * does, for the signing tests:
 *
 * <pre>
 *   java -cp CLASSES:bcprov.jar:bcutil.jar:bcpkix.jar BouncyCastleCmsCheck FOLDER
 * </pre>
 *
 * Every NAME.p7s in FOLDER is verified over NAME.bin as its detached content,
 * with the signer's certificate taken from the signature itself. One line per
 * signature on standard output, in name order, UTF-8, tab-separated:
 *
 * <pre>
 *   NAME  verified=true|false  [signers=N  certificates=N  detached=true|false
 *         signerCertSha256=HEX  signedAttributes=N  signingTime=EPOCH_SECONDS
 *         signingCertificateV2=absent|matches|WHY | signedAttributesUnreadable=WHY]
 *         [error=CLASS: MESSAGE]
 * </pre>
 *
 * verified is Bouncy Castle's own verdict, which also refuses a signing time
 * outside the certificate's validity. signingCertificateV2 says whether the
 * ESS attribute binds the signature to the certificate that verifies it
 * (Bouncy Castle does not compare it by itself). Exit code 0 once every
 * signature is reported, 2 on a usage or folder error.
 */
public final class BouncyCastleCmsCheck {
    private static final Provider BC = new BouncyCastleProvider();

    private BouncyCastleCmsCheck() {}

    public static void main(String[] args) {
        PrintStream out = new PrintStream(System.out, true, StandardCharsets.UTF_8);
        if (args.length != 1) {
            System.err.println("usage: BouncyCastleCmsCheck FOLDER");
            System.exit(2);
        }
        List<Path> signatures = new ArrayList<>();
        try (DirectoryStream<Path> dir = Files.newDirectoryStream(Paths.get(args[0]), "*.p7s")) {
            dir.forEach(signatures::add);
        } catch (IOException e) {
            System.err.println("cannot read " + args[0] + ": " + e);
            System.exit(2);
        }
        Collections.sort(signatures);
        for (Path signature : signatures) {
            out.println(check(signature));
        }
    }

    private static String check(Path signature) {
        String file = signature.getFileName().toString();
        String name = file.substring(0, file.length() - ".p7s".length());
        List<String> fields = new ArrayList<>();
        fields.add(name);
        try {
            byte[] der = Files.readAllBytes(signature);
            byte[] content = Files.readAllBytes(signature.resolveSibling(name + ".bin"));
            CMSSignedData signedData = new CMSSignedData(new CMSProcessableByteArray(content), der);
            Collection<SignerInformation> signers = signedData.getSignerInfos().getSigners();
            Store<X509CertificateHolder> certificates = signedData.getCertificates();
            List<String> details = new ArrayList<>();
            details.add("signers=" + signers.size());
            details.add("certificates=" + certificates.getMatches(null).size());
            details.add("detached=" + signedData.isDetachedSignature());
            boolean verified = !signers.isEmpty();
            String error = null;
            for (SignerInformation signer : signers) {
                // SignerId is a raw Selector.
                @SuppressWarnings("unchecked")
                Collection<X509CertificateHolder> matches = certificates.getMatches(signer.getSID());
                if (matches.size() != 1) {
                    verified = false;
                    error = "signer certificate: " + matches.size() + " certificates match the signer";
                    continue;
                }
                X509CertificateHolder certificate = matches.iterator().next();
                details.add("signerCertSha256=" + hex(sha256(certificate.getEncoded())));
                try {
                    describeSignedAttributes(signer, certificate, details);
                } catch (Exception e) {
                    // Told, and left to the verification's own verdict.
                    details.add("signedAttributesUnreadable=" + describe(e));
                }
                try {
                    if (!signer.verify(
                            new JcaSimpleSignerInfoVerifierBuilder().setProvider(BC).build(certificate))) {
                        verified = false;
                        error = "signature does not verify";
                    }
                } catch (Exception e) {
                    verified = false;
                    error = describe(e);
                }
            }
            fields.add("verified=" + verified);
            fields.addAll(details);
            if (error != null) {
                fields.add("error=" + error);
            }
        } catch (Exception e) {
            fields.add("verified=false");
            fields.add("error=" + describe(e));
        }
        return String.join("\t", fields);
    }

    private static void describeSignedAttributes(SignerInformation signer, X509CertificateHolder certificate,
        List<String> details) throws IOException {
        AttributeTable attributes = signer.getSignedAttributes();
        details.add("signedAttributes=" + (attributes == null ? 0 : attributes.size()));
        if (attributes == null) {
            details.add("signingCertificateV2=absent");
            return;
        }
        Attribute signingTime = attributes.get(CMSAttributes.signingTime);
        if (signingTime != null && signingTime.getAttrValues().size() == 1) {
            Time time = Time.getInstance(signingTime.getAttrValues().getObjectAt(0));
            details.add("signingTime=" + time.getDate().getTime() / 1000);
        }
        details.add("signingCertificateV2="
            + essVerdict(attributes.get(PKCSObjectIdentifiers.id_aa_signingCertificateV2), certificate));
    }

    // "matches" when the attribute's one ESSCertIDv2 names the certificate by
    // its SHA-256 hash and its issuer and serial number; otherwise the reason.
    private static String essVerdict(Attribute attribute, X509CertificateHolder certificate)
        throws IOException {
        if (attribute == null) {
            return "absent";
        }
        if (attribute.getAttrValues().size() != 1) {
            return "attribute has " + attribute.getAttrValues().size() + " values";
        }
        SigningCertificateV2 value =
            SigningCertificateV2.getInstance(attribute.getAttrValues().getObjectAt(0));
        ESSCertIDv2[] ids = value.getCerts();
        if (ids.length != 1) {
            return ids.length + " certificate ids";
        }
        ESSCertIDv2 id = ids[0];
        ASN1ObjectIdentifier hashAlgorithm = id.getHashAlgorithm().getAlgorithm();
        if (!NISTObjectIdentifiers.id_sha256.equals(hashAlgorithm)) {
            return "hash algorithm " + hashAlgorithm;
        }
        if (!Arrays.equals(id.getCertHash(), sha256(certificate.getEncoded()))) {
            return "hash differs from the signer certificate";
        }
        IssuerSerial issuerSerial = id.getIssuerSerial();
        if (issuerSerial == null) {
            return "no issuer and serial";
        }
        GeneralName[] names = issuerSerial.getIssuer().getNames();
        X500Name issuer = certificate.getIssuer();
        if (names.length != 1 || names[0].getTagNo() != GeneralName.directoryName
            || !issuer.equals(X500Name.getInstance(names[0].getName()))) {
            return "issuer differs from the signer certificate";
        }
        BigInteger serial = issuerSerial.getSerial().getValue();
        if (!serial.equals(certificate.getSerialNumber())) {
            return "serial differs from the signer certificate";
        }
        return "matches";
    }

    private static byte[] sha256(byte[] bytes) {
        try {
            return MessageDigest.getInstance("SHA-256").digest(bytes);
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException(e);
        }
    }

    private static String hex(byte[] bytes) {
        StringBuilder text = new StringBuilder(bytes.length * 2);
        for (byte b : bytes) {
            text.append(String.format("%02X", b & 0xFF));
        }
        return text.toString();
    }

    // One line: the exception's class and message, with its causes.
    private static String describe(Throwable e) {
        StringBuilder text = new StringBuilder();
        for (Throwable t = e; t != null; t = t.getCause()) {
            if (text.length() > 0) {
                text.append(" <- ");
            }
            text.append(t.getClass().getSimpleName()).append(": ").append(t.getMessage());
        }
        return text.toString().replaceAll("[\\t\\r\\n]+", " ");
    }
}
