#!/usr/bin/perl
# A stand-in for a service copy: answers every HTTP/1.1 request with 200 and a text body
# that shows exactly what arrived, header lines verbatim:
#   request <method> <target> <version>
#   connection-request <n>        (1 for the first request on a connection)
#   header <name>: <value>        (one line per received header line, in order)
#   body-bytes <n>
# A request with "Prefer: wait=N" is answered after N seconds (a waiting listing that
# nothing wakes). Keeps connections alive; one process per connection.
#   echo-upstream.pl PORTFILE     binds 127.0.0.1 on a free port and writes it to PORTFILE
use strict;
use warnings;
use IO::Socket::INET;

my $port_file = shift or die "usage: $0 PORTFILE\n";
my $server = IO::Socket::INET->new(
  LocalAddr => '127.0.0.1', LocalPort => 0, Proto => 'tcp', Listen => 64, ReuseAddr => 1)
  or die "echo-upstream: cannot listen: $!\n";
open(my $fh, '>', "$port_file.tmp") or die "echo-upstream: $port_file: $!\n";
print $fh $server->sockport(), "\n";
close $fh;
rename("$port_file.tmp", $port_file) or die "echo-upstream: $port_file: $!\n";

$SIG{CHLD} = 'IGNORE';
$SIG{TERM} = sub { exit 0 };

while (1) {
  my $client = $server->accept() or next;
  my $pid = fork();
  if (!defined $pid) { close $client; next; }
  if ($pid == 0) {
    close $server;
    serve($client);
    exit 0;
  }
  close $client;
}

sub serve {
  my ($c) = @_;
  binmode $c;
  $c->autoflush(1);
  my $n = 0;
  while (1) {
    my $line = <$c>;
    return unless defined $line;
    $line =~ s/\r?\n\z//;
    next if $line eq '' && $n > 0;
    $n++;
    my $out = "request $line\nconnection-request $n\n";
    my ($length, $close, $wait) = (0, 0, 0);
    while (defined(my $h = <$c>)) {
      $h =~ s/\r?\n\z//;
      last if $h eq '';
      $out .= "header $h\n";
      $length = $1 if $h =~ /^content-length:\s*(\d+)\s*$/i;
      $close = 1 if $h =~ /^connection:\s*close\s*$/i;
      $wait = $1 if $h =~ /^prefer:\s*wait=(\d+)\s*$/i;
    }
    my $body = '';
    while (length($body) < $length) {
      my $got = read($c, $body, $length - length($body), length($body));
      return unless $got;
    }
    $out .= "body-bytes " . length($body) . "\n";
    sleep($wait) if $wait > 0;
    print $c "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " . length($out) .
      "\r\n" . ($close ? "Connection: close\r\n" : "") . "\r\n" . $out;
    return if $close;
  }
}
