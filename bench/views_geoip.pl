#!/usr/bin/perl
# GeoIP files for the views benchmark: City, Country and ASN databases over 81.2.0.0/16 (the stored
# connections' destinations) and 198.51.0.0/16 (the alerts' sources), one /24 per owner, so that every
# enriched row costs the lookups and the owner classification it costs with real data.
# Usage: bench/views_geoip.pl DIR   (writes DIR/GeoLite2-City.mmdb, -Country, -ASN; needs libmaxmind-db-writer-perl)
use strict; use warnings; use MaxMind::DB::Writer::Tree;
my ($dir) = @ARGV;
die "usage: $0 DIR\n" unless defined $dir;
my %t=(country=>'map',continent=>'map',city=>'map',location=>'map',names=>'map',en=>'utf8_string',
       iso_code=>'utf8_string',code=>'utf8_string',latitude=>'double',longitude=>'double',
       autonomous_system_number=>'uint32',autonomous_system_organization=>'utf8_string');
my @orgs=('Google LLC','Microsoft Corporation','Amazon.com, Inc.','Cloudflare, Inc.','Hetzner Online GmbH',
          'OVH SAS','Akamai International B.V.','Orange S.A.','Deutsche Telekom AG','Some Regional ISP');
my @cc=(['US','United States','North America',39.1,-94.6,'Kansas City'],['GB','United Kingdom','Europe',51.5,-0.1,'London'],
        ['DE','Germany','Europe',50.1,8.7,'Frankfurt'],['FR','France','Europe',48.9,2.3,'Paris'],['JP','Japan','Asia',35.7,139.7,undef]);
for my $type ('GeoLite2-City','GeoLite2-Country','GeoLite2-ASN') {
  my $tr=MaxMind::DB::Writer::Tree->new(ip_version=>6,record_size=>28,database_type=>$type,languages=>['en'],
    description=>{en=>'bench fixture'},alias_ipv6_to_ipv4=>1,map_key_type_callback=>sub{$t{$_[0]} // die "no type $_[0]"});
  for my $net ('81.2','198.51') {
    for my $x (0..249) {
      my $c=$cc[$x % @cc];
      my %rec;
      if ($type eq 'GeoLite2-ASN') {
        %rec=(autonomous_system_number=>15000+$x,autonomous_system_organization=>$orgs[$x % @orgs]);
      } else {
        %rec=(country=>{iso_code=>$c->[0],names=>{en=>$c->[1]}},continent=>{code=>'XX',names=>{en=>$c->[2]}});
        if ($type eq 'GeoLite2-City') {
          $rec{location}={latitude=>$c->[3],longitude=>$c->[4]};
          $rec{city}={names=>{en=>$c->[5]}} if defined $c->[5];
        }
      }
      $tr->insert_network("$net.$x.0/24",\%rec);
    }
  }
  open my $fh,'>:raw',"$dir/$type.mmdb" or die; $tr->write_tree($fh); close $fh;
}
