// An HTTPS server of the JDK's own TLS (JSSE) for the tests: it requires a
// client certificate that chains to the trusted certificates, and answers
// every request on a connection with 200. With "--no-ca-names" its
// certificate requests name no certificate authority, while it still judges
// the client by the same trusted certificates.
//
// Arguments: CERTIFICATE.pem KEY.pem (PKCS#8) TRUSTED.pem [--no-ca-names]
// Output: "PORT n" once it listens; then, for each connection, "CLIENT" and
// the subjects of the chain it was sent, or "REFUSED" and why.
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.security.KeyFactory;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.cert.Certificate;
import java.security.cert.CertificateException;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.security.spec.PKCS8EncodedKeySpec;
import java.util.Base64;
import javax.net.ssl.KeyManagerFactory;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLEngine;
import javax.net.ssl.SSLServerSocket;
import javax.net.ssl.SSLSocket;
import javax.net.ssl.TrustManager;
import javax.net.ssl.TrustManagerFactory;
import javax.net.ssl.X509ExtendedTrustManager;

public final class JdkTlsServer {
    private static final char[] PASSWORD = "jdk-tls-server".toCharArray();

    public static void main(String[] args) throws Exception {
        SSLContext context = SSLContext.getInstance("TLS");
        boolean noNames = args.length > 3 && args[3].equals("--no-ca-names");
        context.init(keyManagers(args[0], args[1]), new TrustManager[] {trustManager(args[2], noNames)}, null);
        SSLServerSocket server = (SSLServerSocket) context.getServerSocketFactory().createServerSocket(
            0, 50, InetAddress.getLoopbackAddress());
        server.setNeedClientAuth(true);
        say("PORT " + server.getLocalPort());
        while (true) {
            // A client keeps its connections open: each is served by a thread
            // of its own.
            SSLSocket socket = (SSLSocket) server.accept();
            Thread thread = new Thread(() -> serve(socket));
            thread.setDaemon(true);
            thread.start();
        }
    }

    private static synchronized void say(String line) {
        System.out.println(line);
        System.out.flush();
    }

    private static void serve(SSLSocket socket) {
        try (socket) {
            socket.startHandshake();
            StringBuilder line = new StringBuilder("CLIENT");
            for (Certificate certificate : socket.getSession().getPeerCertificates()) {
                line.append(" | ").append(((X509Certificate) certificate).getSubjectX500Principal().getName());
            }
            say(line.toString());
            BufferedReader reader = new BufferedReader(
                new InputStreamReader(socket.getInputStream(), StandardCharsets.ISO_8859_1));
            OutputStream out = socket.getOutputStream();
            // One answer per request head; a body is never sent by the tests.
            for (String head = reader.readLine(); head != null; head = reader.readLine()) {
                for (String header = reader.readLine(); header != null && !header.isEmpty();
                     header = reader.readLine()) {
                }
                out.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok"
                              .getBytes(StandardCharsets.ISO_8859_1));
                out.flush();
            }
        } catch (IOException e) {
            say("REFUSED " + e.getMessage());
        }
    }

    private static byte[] pemBody(String text, String label) {
        int begin = text.indexOf("-----BEGIN " + label + "-----");
        int end = text.indexOf("-----END " + label + "-----");
        String body = text.substring(text.indexOf('\n', begin) + 1, end).replaceAll("\\s", "");
        return Base64.getDecoder().decode(body);
    }

    private static javax.net.ssl.KeyManager[] keyManagers(String certificatePath, String keyPath)
        throws Exception {
        Certificate certificate;
        try (InputStream in = Files.newInputStream(Paths.get(certificatePath))) {
            certificate = CertificateFactory.getInstance("X.509").generateCertificate(in);
        }
        String keyText = new String(Files.readAllBytes(Paths.get(keyPath)), StandardCharsets.US_ASCII);
        PrivateKey key = KeyFactory.getInstance(certificate.getPublicKey().getAlgorithm())
                             .generatePrivate(new PKCS8EncodedKeySpec(pemBody(keyText, "PRIVATE KEY")));
        KeyStore keys = KeyStore.getInstance("PKCS12");
        keys.load(null, null);
        keys.setKeyEntry("server", key, PASSWORD, new Certificate[] {certificate});
        KeyManagerFactory factory = KeyManagerFactory.getInstance("SunX509");
        factory.init(keys, PASSWORD);
        return factory.getKeyManagers();
    }

    private static TrustManager trustManager(String trustedPath, boolean noNames) throws Exception {
        KeyStore anchors = KeyStore.getInstance("PKCS12");
        anchors.load(null, null);
        try (InputStream in = Files.newInputStream(Paths.get(trustedPath))) {
            int n = 0;
            for (Certificate certificate : CertificateFactory.getInstance("X.509").generateCertificates(in)) {
                anchors.setCertificateEntry("trusted" + n++, certificate);
            }
        }
        TrustManagerFactory factory = TrustManagerFactory.getInstance("PKIX");
        factory.init(anchors);
        X509ExtendedTrustManager trusted = (X509ExtendedTrustManager) factory.getTrustManagers()[0];
        return noNames ? new UnnamedIssuers(trusted) : trusted;
    }

    // Judges as the trusted manager does, and names no issuer in the server's
    // certificate requests.
    private static final class UnnamedIssuers extends X509ExtendedTrustManager {
        private final X509ExtendedTrustManager trusted;

        UnnamedIssuers(X509ExtendedTrustManager trusted) {
            this.trusted = trusted;
        }

        @Override
        public void checkClientTrusted(X509Certificate[] chain, String authType, Socket socket)
            throws CertificateException {
            trusted.checkClientTrusted(chain, authType, socket);
        }

        @Override
        public void checkClientTrusted(X509Certificate[] chain, String authType, SSLEngine engine)
            throws CertificateException {
            trusted.checkClientTrusted(chain, authType, engine);
        }

        @Override
        public void checkClientTrusted(X509Certificate[] chain, String authType) throws CertificateException {
            trusted.checkClientTrusted(chain, authType);
        }

        @Override
        public void checkServerTrusted(X509Certificate[] chain, String authType, Socket socket)
            throws CertificateException {
            trusted.checkServerTrusted(chain, authType, socket);
        }

        @Override
        public void checkServerTrusted(X509Certificate[] chain, String authType, SSLEngine engine)
            throws CertificateException {
            trusted.checkServerTrusted(chain, authType, engine);
        }

        @Override
        public void checkServerTrusted(X509Certificate[] chain, String authType) throws CertificateException {
            trusted.checkServerTrusted(chain, authType);
        }

        @Override
        public X509Certificate[] getAcceptedIssuers() {
            return new X509Certificate[0];
        }
    }
}
