-- A small demo catalogue: a few media files in an open group and one in a group that
-- refuses everybody, and location ranges for loopback and the private networks so that
-- local peers get a location. No accounts: create them with trackeradmin.
-- Loading it again replaces these rows instead of doubling them.

DELETE FROM `media` WHERE `id` IN (
  '0A000000000000000000000000000001', '0A000000000000000000000000000002',
  '0A000000000000000000000000000003', '0B000000000000000000000000000001');
DELETE FROM `groups` WHERE `groupid` IN (1, 2);
DELETE FROM `policy` WHERE `groupid` IN (1, 2);
DELETE FROM `geo_city_lite_blocks` WHERE `locid` IN (900001, 900002, 900003);
DELETE FROM `geo_city_lite_loc` WHERE `locid` IN (900001, 900002, 900003);

INSERT INTO `policy` (`groupid`, `groupname`, `subnet_address`, `geolocation`, `start_time`, `stop_time`) VALUES
  (1, 'open', '*', '+*|*|*;', '*', '*'),
  (2, 'denied', '*', '~*|*|*;', '*', '*');

INSERT INTO `media` (`url`, `file_length`, `enc_type`, `id`) VALUES
  ('http://media.example/films/big-buck-bunny.mp4', 5510872, 'mp4', '0A000000000000000000000000000001'),
  ('http://media.example/films/sintel.webm', 12947000, 'webm', '0A000000000000000000000000000002'),
  ('http://media.example/music/overture.ogg', 3145728, 'ogg', '0A000000000000000000000000000003'),
  ('http://media.example/private/restricted.mp4', 1048576, 'mp4', '0B000000000000000000000000000001');

INSERT INTO `groups` (`groupid`, `fileid`) VALUES
  (1, '0A000000000000000000000000000001'),
  (1, '0A000000000000000000000000000002'),
  (1, '0A000000000000000000000000000003'),
  (2, '0B000000000000000000000000000001');

INSERT INTO `geo_city_lite_loc` (`locid`, `country`, `region`, `city`, `postalcode`, `latitude`, `longitude`, `dmacode`, `areacode`) VALUES
  (900001, 'US', 'CA', 'Mountain View', '94043', 37.4192, -122.0574, '807', '650'),
  (900002, 'DE', 'BE', 'Berlin', '10115', 52.5200, 13.4050, '', ''),
  (900003, 'JP', '40', 'Tokyo', '100-0001', 35.6850, 139.7514, '', '');

-- 127.0.0.0/8, 10.0.0.0/8, 192.168.0.0/16
INSERT INTO `geo_city_lite_blocks` (`startipnum`, `endipnum`, `locid`) VALUES
  (2130706432, 2147483647, 900001),
  (167772160, 184549375, 900002),
  (3232235520, 3232301055, 900003);
